/*
 * Reads, copies and removes the files that plugin runs leave. A path is read or copied only after
 * stat or lstat, and then fstat on the open descriptor, show a regular file. read_regular_file and
 * copy_regular_file rest on that open. legacy_scoop copies the legacy outputs through scoop_one,
 * which logs each outcome, and clear_scoop_targets removes those copies before a retry.
 * apply_error_file marks Ok reports failed from the shared error file.
 */
#include "collect/plugin_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "collect/json_read.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace fw::collect {

namespace {

// Log targets: scoop results go under the first, error-file results under the second.
constexpr const char* kScoopTarget = "ferrowick.plugin.scoop";
constexpr const char* kPluginTarget = "ferrowick.plugin";

// Copies one legacy file and logs the outcome; nothing is returned, so a failed copy never reaches
// the caller.
void scoop_one(const std::string& src, const std::string& dst, const std::string& name, const std::string& plugin,
               const std::string& run_id, bool preliminary, SpaceBudget* budget) {
  auto r = copy_regular_file(src, dst, budget);
  const char* kind = preliminary ? "preliminary" : "final";
  if (r) {
    std::string msg = "scooped legacy " + std::string(kind) + " extra " + name + " (" + std::to_string(*r) + " bytes)";
    FW_INFO(kScoopTarget, msg, {"plugin", plugin}, {"run_id", run_id}, {"name", name}, {"bytes", *r});
  } else if (preliminary && r.error() == ENOENT) {
    std::string msg = "legacy preliminary extra " + name +
                      " absent although backend_info succeeded; report will not link to a cluster";
    FW_WARN(kScoopTarget, msg, {"plugin", plugin}, {"run_id", run_id}, {"name", name});
  } else {
    // ENOSPC is described as low space only when the budget reports that it stopped; otherwise the
    // plain error text is used.
    const bool low = budget && budget->stopped() && r.error() == ENOSPC;
    std::string err = low ? low_space_text(*budget->stopped()) : file_error_text(r.error());
    std::string msg = "failed to scoop legacy " + std::string(kind) + " extra " + name + ": " + err;
    FW_WARN(kScoopTarget, msg, {"plugin", plugin}, {"run_id", run_id}, {"name", name}, {"error", err});
  }
}

}  // namespace

std::string file_error_text(int err) { return err == kNotRegular ? "not a regular file" : os_error_text(err); }

bool is_cluster_report_name(const std::string& n) {
  // Both ends are checked separately: "cluster_clust7_report.tgz" matches, while
  // "cluster_clust7_report.tar" does not.
  static constexpr std::string_view pre = "cluster_clust", suf = "_report.tgz";
  return n.size() >= pre.size() && n.compare(0, pre.size(), pre) == 0 && n.size() >= suf.size() &&
         n.compare(n.size() - suf.size(), suf.size(), suf) == 0;
}

namespace {

// Opens the regular file at `path` for reading. Anything else found there is not opened at
// all (opening a device can have effects of its own); the check is repeated on the descriptor,
// so an entry swapped in meanwhile is refused too. `size` is the size the descriptor shows.
Result<fs::UniqueFd, int> open_regular_file(const std::string& path, Links links, off_t& size) {
  const bool follow = links == Links::Followed;
  struct stat st {};
  // The type is checked before opening, so a device or FIFO is never opened; lstat is used when
  // links are not followed, so a link itself is refused.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return unexpected(errno);
  if (!S_ISREG(st.st_mode)) return unexpected(kNotRegular);
  // O_NONBLOCK keeps a FIFO swapped in after the check from blocking the open, and O_NOFOLLOW
  // makes a swapped-in link fail.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  // ELOOP and ENXIO here mean a link or a special file was met, so they are reported as not
  // regular.
  if (!fd.valid()) return unexpected(errno == ELOOP || errno == ENXIO ? kNotRegular : errno);
  if (::fstat(fd.get(), &st) != 0) return unexpected(errno);
  // The type is checked again on the descriptor, since the entry may have changed between stat and
  // open.
  if (!S_ISREG(st.st_mode)) return unexpected(kNotRegular);
  size = st.st_size;
  return fd;
}

}  // namespace

Result<std::string, int> read_regular_file(const std::string& path, Links links) {
  off_t size = 0;
  auto fd = open_regular_file(path, links, size);
  if (!fd) return unexpected(fd.error());
  // The size is a hint: the file may still grow or shrink while it is read.
  std::string out(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  size_t have = 0;
  // Once the hinted size is filled, further bytes go through this buffer and are appended. A file
  // hinted at 10 bytes that grew to 15 gets 10 bytes read in place and then 5 appended.
  char spill[65536];
  for (;;) {
    const bool room = have < out.size();
    const ssize_t n = room ? ::read(fd->get(), out.data() + have, out.size() - have)
                           : ::read(fd->get(), spill, sizeof spill);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (n == 0) break;
    if (!room) out.append(spill, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
  }
  // A file that shrank leaves `have` below the hint, so the string is cut to what was actually
  // read.
  out.resize(have);
  return out;
}

Result<fs::UniqueFd, int> create_replacing(const std::string& path) {
  // Removing first and then creating with O_EXCL and O_NOFOLLOW means an entry recreated in
  // between makes the open fail with EEXIST rather than being written through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(errno);
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return unexpected(errno);
  return fd;
}

Result<uint64_t, int> copy_regular_file(const std::string& src, const std::string& dst, SpaceBudget* budget) {
  off_t size = 0;
  auto in = open_regular_file(src, Links::NotFollowed, size);
  if (!in) return unexpected(in.error());
  auto out = create_replacing(dst);
  if (!out) return unexpected(out.error());

  // On every failure from here the copy made so far goes.
  auto failed = [&](uint64_t n, int err) {
    // The budget is told of every failure with the size of the write at hand, or 0 for a failed
    // read or close.
    if (budget) (void)budget->found_full(dst, n, err);
    ::unlink(dst.c_str());
    return unexpected(err);
  };
  constexpr size_t kBuffer = 64 * 1024;
  auto buf = std::make_unique<char[]>(kBuffer);
  uint64_t total = 0;
  for (;;) {
    const auto n = fs::read_some(in->get(), buf.get(), kBuffer);
    if (!n) return failed(0, n.error());
    if (*n == 0) break;
    // The budget is asked before each chunk is written; a refusal fails the copy with ENOSPC and
    // removes the partial file.
    if (budget && !budget->admit(dst, *n)) return failed(*n, ENOSPC);
    if (const int err = fs::write_all(out->get(), {buf.get(), *n}); err != 0) return failed(*n, err);
    total += *n;
  }
  // release hands the descriptor over so it is closed only once; the close is checked because a
  // write error can surface only there.
  if (::close(out->release()) != 0) return failed(0, errno);
  return total;
}

void legacy_scoop(const LegacyDirs& legacy, const std::string& preliminary_dir, const std::string& final_dir,
                  const std::string& plugin, const std::string& run_id, SpaceBudget* budget) {
  for (const char* name : {"summary.json", "cluster-info.json"}) {
    scoop_one(fs::join(legacy.preliminary, name), fs::join(preliminary_dir, name), name, plugin, run_id, true, budget);
  }

  fs::UniqueDir dir(opendir(legacy.final_dir.c_str()));
  if (!dir) {
    if (errno == ENOENT) {
      FW_DEBUG(kScoopTarget, "legacy final dir absent (no cluster report on this node?)", {"plugin", plugin},
               {"run_id", run_id});
    } else {
      std::string err = os_error_text(errno);
      FW_WARN(kScoopTarget, "failed to read legacy final dir", {"plugin", plugin}, {"run_id", run_id},
              {"error", err});
    }
    return;
  }
  for (;;) {
    errno = 0;
    dirent* ent = readdir(dir.get());
    if (!ent) break;  // the end, or an entry that cannot be read
    std::string name = ent->d_name;
    // Only cluster report names are copied; other entries, "." and ".." among them, are skipped.
    if (!is_cluster_report_name(name)) continue;
    scoop_one(fs::join(legacy.final_dir, name), fs::join(final_dir, name), name, plugin, run_id, false, budget);
  }
}

void clear_scoop_targets(const std::string& preliminary_dir, const std::string& final_dir) {
  ::unlink(fs::join(preliminary_dir, "summary.json").c_str());
  ::unlink(fs::join(preliminary_dir, "cluster-info.json").c_str());
  fs::UniqueDir dir(opendir(final_dir.c_str()));
  if (!dir) return;
  // All names are collected before any is removed, so the directory is not changed while it is
  // being listed.
  std::vector<std::string> doomed;
  while (dirent* ent = readdir(dir.get())) {
    std::string name = ent->d_name;
    if (is_cluster_report_name(name)) doomed.push_back(fs::join(final_dir, name));
  }
  for (const auto& p : doomed) ::unlink(p.c_str());
}

void apply_error_file(std::vector<RunReport>& reports, const std::string& preliminary_dir) {
  std::string path = fs::join(preliminary_dir, kErrorFile);
  // Links are not followed, so a symbolic link at the error file is refused and logged as not a
  // regular file.
  auto content = read_regular_file(path);
  if (!content) {
    if (content.error() == ENOENT) return;
    std::string err = file_error_text(content.error());
    FW_WARN(kPluginTarget, "failed to read qoz_error.json; plugin statuses left as reported by the runner",
            {"path", path}, {"error", err});
    return;
  }
  if (!text::is_valid_utf8(*content)) {
    FW_WARN(kPluginTarget, "failed to read qoz_error.json; plugin statuses left as reported by the runner",
            {"path", path}, {"error", "stream did not contain valid UTF-8"});
    return;
  }
  auto doc = read_json_value(*content);
  if (!doc) {
    FW_WARN(kPluginTarget, "malformed qoz_error.json; plugin statuses left as reported by the runner",
            {"path", path}, {"error", doc.error()});
    return;
  }
  // Only an object's keys can name plugins, so any other top-level value is ignored with a
  // warning.
  if (!doc->is_object()) {
    FW_WARN(kPluginTarget, "qoz_error.json is not a JSON object; plugin statuses left as reported by the runner",
            {"path", path});
    return;
  }
  for (auto& r : reports) {
    // Reports that already failed, timed out or were killed keep their status; only the presence
    // of the key counts, whatever its value.
    if (r.status != PluginStatus::Ok || !doc->has_member(r.name)) continue;
    std::string msg = "plugin " + r.name + " exited 0 but reported a fatal error in qoz_error.json; marking FailedRun";
    std::string code = text::debug_option_i32(r.exit_code);
    FW_WARN(kPluginTarget, msg, {"plugin", r.name}, {"exit_code", code});
    r.status = PluginStatus::FailedRun;
  }
}

}  // namespace fw::collect
