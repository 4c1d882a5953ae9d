/*
 * Merges the plugin outputs of one run into a single report document and builds the manifest that
 * describes the run. merge_outputs lists the regular "*.json" entries in sorted order. It reads
 * each one, checks that it is valid UTF-8 and parses it into a compact value stored under the
 * file's stem. failed_set decides which stems may be skipped after a read or parse problem rather
 * than failing the whole merge. An unreadable or malformed qoz_error.json never fails the merge; a
 * lost marker takes its place. ReportDocument::write then emits the members in key order.
 */
#include "collect/report_doc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "collect/json_read.hpp"
#include "collect/plugin_files.hpp"
#include "common/fs.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace fw::collect {

namespace {

constexpr const char* kMergeTarget = "ferrowick.builder.merge";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// The outputs of the preliminary directory, sorted by file name: every entry named "*.json"
// that is a regular file, symbolic links followed. An entry whose status cannot be read is left
// out, and so is anything else: a FIFO, a device, a directory, a link to one of them.
Result<std::vector<std::string>, MergeError> list_outputs(const std::string& dir_path) {
  fs::UniqueDir dir(opendir(dir_path.c_str()));
  if (!dir) return MergeError::read_dir(os_error_text(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is reset first; only a non-zero
    // errno tells the two apart.
    errno = 0;
    dirent* ent = readdir(dir.get());
    if (!ent) {
      if (errno != 0) return MergeError::read_dir(os_error_text(errno));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    auto ext = fs::extension(name);
    if (!ext || *ext != "json") continue;
    struct stat st {};
    // Flags of 0 follow symbolic links, so a link to a regular file is kept. A failed stat or a
    // non-regular target drops the entry without a warning.
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  // Sorting the names makes the order in which outputs are read, and in which errors are met, the
  // same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

// Builds {"qoz_error_file": {"traceback": "qoz_error.json unreadable (<kind>): <error>"}};
// merge_outputs passes "read" or "parse" as the kind.
nlohmann::json lost_marker(const char* kind, const std::string& error) {
  nlohmann::json traceback = nlohmann::json::object();
  traceback["traceback"] = "qoz_error.json unreadable (" + std::string(kind) + "): " + error;
  nlohmann::json marker = nlohmann::json::object();
  marker["qoz_error_file"] = std::move(traceback);
  return marker;
}

}  // namespace

std::string MergeError::to_string() const {
  switch (kind_) {
    case Kind::ReadDir: return "preliminary directory not readable: " + source_;
    case Kind::ReadFile: return "failed to read " + path_ + ": " + source_;
    case Kind::Parse: return "failed to parse " + path_ + " as JSON: " + source_;
  }
  // Reached only for a kind value outside the enum; the bare source text is returned.
  return source_;
}

Error MergeError::into_error() const { return Error(to_string(), Error(source_)); }

std::set<std::string> failed_set(const std::vector<RunReport>& reports) {
  std::set<std::string> out;
  for (const auto& r : reports) {
    if (r.status != PluginStatus::Ok) out.insert(r.name);
  }
  // A failed backend_info also makes summary and cluster-info lenient, even when their own reports
  // are Ok.
  if (out.count("backend_info")) {
    out.insert("summary");
    out.insert("cluster-info");
  }
  return out;
}

void ReportDocument::set(const std::string& key, nlohmann::json value) { members_[key] = std::move(value); }

void ReportDocument::set(const std::string& key, CompactJson value) { members_[key] = std::move(value); }

nlohmann::json ReportDocument::member(const std::string& key) const {
  auto it = members_.find(key);
  if (it == members_.end()) return nullptr;
  // A compact member is converted to a full tree on every call, so this costs as much as the
  // member is large.
  if (auto* compact = std::get_if<CompactJson>(&it->second)) return compact->to_json();
  return std::get<nlohmann::json>(it->second);
}

void ReportDocument::write(TextOut& out) const {
  constexpr int kIndent = 2;
  std::string& t = out.text();
  // An empty document is written as "{}" with no line break inside.
  if (members_.empty()) {
    t += "{}";
    out.flush();
    return;
  }
  t.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members_) {
    // The comma goes before every member but the first, so the last member has no trailing comma.
    if (!first) out.text().push_back(',');
    first = false;
    // Each member starts on its own line at two-space indentation. Compact values are written at
    // depth 1 so that their nested lines continue that indentation.
    out.text() += "\n  ";
    json::append_quoted(out.text(), key);
    out.text() += ": ";
    if (auto* compact = std::get_if<CompactJson>(&value)) {
      compact->write(out, kIndent, 1);
    } else {
      // A small value: written whole, one level further in (its strings hold no raw line feed).
      const std::string text = json::dump(std::get<nlohmann::json>(value), kIndent);
      // Two spaces are added after every line feed of the dumped text, pushing its inner lines one
      // level in. The last line has no line feed and gets none, so "{\n  \"a\": 1\n}" becomes "{\n
      // \"a\": 1\n  }".
      size_t from = 0;
      for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        out.text().append(text, from, nl + 1 - from);
        out.text().append(kIndent, ' ');
      }
      out.text().append(text, from, std::string::npos);
      out.step();
    }
  }
  // The closing brace sits on its own line, and no final line feed follows.
  out.text() += "\n}";
  out.flush();
}

std::string ReportDocument::render() const {
  TextOut out;
  write(out);
  return std::move(out.text());
}

Result<ReportDocument, MergeError> merge_outputs(const BuildRequest& req) {
  auto failed = failed_set(req.reports);
  FW_TRY_ASSIGN(auto names, list_outputs(req.preliminary_dir));

  ReportDocument doc;
  doc.set("source", "ferrowick");
  for (const auto& name : names) {
    std::string stem = *fs::file_stem(name);
    // A stem that is not valid UTF-8 is cleared before it is used as a key or compared below.
    if (!text::is_valid_utf8(stem)) stem.clear();
    std::string path = fs::join(req.preliminary_dir, name);

    // "source" already holds the "ferrowick" marker, and setting it again would replace that
    // marker.
    if (stem == "source") {
      FW_WARN(kMergeTarget, "plugin output file named source.json conflicts with the source field marker - skipping it");
      continue;
    }
    const bool is_error_file = stem == "qoz_error";

    // Opened without blocking and checked again on the descriptor: an entry that is no longer a
    // regular file is left out, as it would have been when listed.
    auto content = read_regular_file(path, Links::Followed);
    if (!content && content.error() == kNotRegular) {
      FW_WARN(kMergeTarget, "skipping plugin output that is not a regular file", {"path", path});
      continue;
    }
    std::string read_error;
    if (!content) read_error = file_error_text(content.error());
    else if (!text::is_valid_utf8(*content)) read_error = kNotUtf8;
    if (!read_error.empty()) {
      if (is_error_file) {
        FW_WARN(kMergeTarget, "qoz_error.json unreadable; marking it lost in the merged result", {"path", path},
                {"error", read_error});
        doc.set("qoz_error", lost_marker("read", read_error));
        continue;
      }
      // Only the outputs of plugins in the failed set may be skipped. Any other unreadable output
      // fails the whole merge with a ReadFile error.
      if (failed.count(stem)) {
        FW_WARN(kMergeTarget, "skipping unreadable output of a plugin whose run failed", {"plugin", stem},
                {"path", path}, {"error", read_error});
        continue;
      }
      return MergeError::read_file(path, read_error);
    }

    auto value = read_json_value(*content);
    // The text is let go before the next output is read: only the compact values add up.
    std::string().swap(*content);
    if (!value) {
      if (is_error_file) {
        FW_WARN(kMergeTarget, "qoz_error.json malformed; marking it lost in the merged result", {"path", path},
                {"error", value.error()});
        doc.set("qoz_error", lost_marker("parse", value.error()));
        continue;
      }
      if (failed.count(stem)) {
        FW_WARN(kMergeTarget, "skipping malformed output of a plugin whose run failed", {"plugin", stem},
                {"path", path}, {"error", value.error()});
        continue;
      }
      // A malformed output of a plugin that succeeded fails the whole merge with a Parse error.
      return MergeError::parse(path, value.error());
    }
    value->shrink_to_fit();
    doc.set(stem, std::move(*value));
  }
  return doc;
}

nlohmann::json build_manifest(const BuildRequest& req) {
  nlohmann::json m = nlohmann::json::object();
  const std::string run_id = req.run_id.to_string();
  m["run_id"] = run_id;
  m["source"] = "ferrowick";
  m["schema_version"] = req.schema_version;
  m["host_uuid"] = req.host.host_uuid.to_string();
  if (req.host.cluster_uuid) m["cluster_uuid"] = req.host.cluster_uuid->to_string();
  m["period_start"] = format_period_time(req.period_start);
  m["period_end"] = format_period_time(req.period_end);
  m["daemon_version"] = req.host.version;
  // The run id is used both as the run identifier and as the idempotency key.
  m["idempotency_key"] = run_id;
  nlohmann::json plugins = nlohmann::json::array();
  for (const auto& r : req.reports) {
    nlohmann::json p = nlohmann::json::object();
    // Sub-millisecond time is truncated: secs 2 with nanos 345678901 gives 2345.
    p["duration_ms"] = r.duration.secs * 1000 + r.duration.nanos / 1'000'000;
    // Reports without an exit code get no exit_code member.
    if (r.exit_code) p["exit_code"] = *r.exit_code;
    p["name"] = r.name;
    p["status"] = status_name(r.status);
    plugins.push_back(std::move(p));
  }
  m["plugins"] = std::move(plugins);
  return m;
}

std::string format_period_time(Timestamp t) {
  auto c = to_civil(t);
  // When the time cannot be converted to a civil date, the raw seconds are written with the same
  // zone suffix.
  if (!c) return std::to_string(t.secs) + " +00:00:00";
  char frac[16];
  // The nanoseconds are padded to nine digits and then stripped of trailing zeros, always keeping
  // one digit: 123450000 gives "12345", and 0 gives "0".
  std::snprintf(frac, sizeof frac, "%09u", c->nanos);
  std::string f = frac;
  while (f.size() > 1 && f.back() == '0') f.pop_back();
  char buf[96];
  int year = c->year;
  // The hour is not zero-padded. A negative year is written as a minus sign before its absolute
  // value padded to four digits, so year -5 gives "-0005".
  std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u %u:%02u:%02u.%s +00:00:00", year < 0 ? "-" : "",
                year < 0 ? -year : year, c->month, c->day, c->hour, c->minute, c->second, f.c_str());
  return buf;
}

}  // namespace fw::collect
