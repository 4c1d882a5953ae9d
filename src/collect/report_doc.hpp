// The report document "result.json": the plugin outputs of one run merged into one object with
// a manifest that identifies the run, the host, the period and every plugin's outcome.
#pragma once

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect/json_read.hpp"
#include "collect/plugin.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "config/host.hpp"

namespace fw::collect {

// Everything one run hands to the report builder.
struct BuildRequest {
  Timestamp period_start;
  Timestamp period_end;
  std::string preliminary_dir;
  std::string final_dir;
  std::string spool_dir;
  std::string spool_tmp_dir;
  std::string schema_version = "1";
  std::vector<RunReport> reports;
  config::HostIdentity host;
  Uuid run_id;
};

class MergeError {
 public:
  enum class Kind { ReadDir, ReadFile, Parse };

  static MergeError read_dir(std::string source) { return {Kind::ReadDir, {}, std::move(source)}; }
  static MergeError read_file(std::string path, std::string source) {
    return {Kind::ReadFile, std::move(path), std::move(source)};
  }
  static MergeError parse(std::string path, std::string source) { return {Kind::Parse, std::move(path), std::move(source)}; }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::string& source() const { return source_; }

  // "preliminary directory not readable: {0}", "failed to read {path}: {source}",
  // "failed to parse {path} as JSON: {source}".
  std::string to_string() const;
  // The text above with the source as its cause.
  Error into_error() const;

 private:
  MergeError(Kind k, std::string p, std::string s) : kind_(k), path_(std::move(p)), source_(std::move(s)) {}
  Kind kind_;
  std::string path_;
  std::string source_;
};

// The names whose outputs are read leniently: every report not `Ok`, plus "summary" and
// "cluster-info" when "backend_info" failed.
std::set<std::string> failed_set(const std::vector<RunReport>& reports);

// The report document while it is built: its top-level members in byte order of their keys,
// each either a value made here (the source marker, a lost marker, the manifest) or a plugin
// output as it was read. Setting a key again replaces its value.
class ReportDocument {
 public:
  void set(const std::string& key, nlohmann::json value);
  void set(const std::string& key, CompactJson value);

  bool contains(const std::string& key) const { return members_.count(key) > 0; }
  size_t size() const { return members_.size(); }
  // The member's value as a tree (null when there is no such member).
  nlohmann::json member(const std::string& key) const;

  // The document's text form, written piece by piece: two-space indentation, keys of every
  // object in byte order, no final line feed, floating-point numbers in the shortest form that
  // reads back to the same value.
  void write(TextOut& out) const;
  // The same text as a whole.
  std::string render() const;

 private:
  std::map<std::string, std::variant<nlohmann::json, CompactJson>> members_;
};

// The merged document without its manifest: "source" and one member per kept output. The
// outputs are held compactly, so the document takes about the size of the outputs it holds.
Result<ReportDocument, MergeError> merge_outputs(const BuildRequest& req);

// The manifest object of the request.
nlohmann::json build_manifest(const BuildRequest& req);

// "2025-06-01 9:05:07.123456789 +00:00:00" (fraction without trailing zeros, at least one digit).
std::string format_period_time(Timestamp t);

}  // namespace fw::collect
