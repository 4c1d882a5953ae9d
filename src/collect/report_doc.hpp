// The report document "result.json": the plugin outputs of one run merged into one object with
// a manifest that identifies the run, the host, the period and every plugin's outcome.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The merged document without its manifest: "source" and one member per kept output.
Result<nlohmann::json, MergeError> merge_outputs(const BuildRequest& req);

// The manifest object of the request.
nlohmann::json build_manifest(const BuildRequest& req);

// The document's text form: two-space indentation, keys in byte order, no final line feed,
// floating-point numbers in the shortest form that reads back to the same value.
std::string render_document(const nlohmann::json& doc);

// "2025-06-01 9:05:07.123456789 +00:00:00" (fraction without trailing zeros, at least one digit).
std::string format_period_time(Timestamp t);

}  // namespace fw::collect
