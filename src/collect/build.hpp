// Building one run's report: the report document in the final directory, then the archive.
#pragma once

#include <string>

#include "collect/disk_space.hpp"
#include "collect/report_doc.hpp"
#include "collect/tarball.hpp"
#include "common/error.hpp"

namespace fw::collect {

class BuildError {
 public:
  enum class Kind { Merge, WriteResult, Tar, Mkdir };

  BuildError(MergeError e) : kind_(Kind::Merge), inner_(e.into_error()) {}
  BuildError(TarError e) : kind_(Kind::Tar), inner_(e.into_error()) {}
  // An I/O error of writing "result.json" or of creating the final directory.
  static BuildError write_result(std::string source) { return BuildError(Kind::WriteResult, Error(std::move(source))); }
  static BuildError mkdir(std::string source) { return BuildError(Kind::Mkdir, Error(std::move(source))); }

  Kind kind() const { return kind_; }
  // "merge failed: {0}", "write result.json failed: {0}", "tar failed: {0}", "mkdir failed: {0}".
  std::string to_string() const;
  // The text above, followed by the inner error's chain.
  Error into_error() const;

 private:
  BuildError(Kind k, Error inner) : kind_(k), inner_(std::move(inner)) {}
  Kind kind_;
  Error inner_;
};

// The report document of the request, merged from the outputs and with its manifest, before
// anything of it is written.
Result<ReportDocument, BuildError> merge_report(const BuildRequest& req);

// What the report of `doc` will write: the document's bytes, rendered without being written,
// and its archive as estimated from them and the rest of the final directory.
ReportSize measure_report(const BuildRequest& req, const ReportDocument& doc);

// Writes `doc` as "result.json" into the final directory. With a `budget`, every write of the
// document asks it first; a refused write, or one that finds the disk full, fails with
// WriteResult, whose cause is the low-space text (budget->stopped() names the file system), and
// leaves the part written.
Result<void, BuildError> write_report_document(const BuildRequest& req, const ReportDocument& doc,
                                              SpaceBudget* budget = nullptr);
// The same, merging the document first.
Result<void, BuildError> write_report_document(const BuildRequest& req, SpaceBudget* budget = nullptr);

// Writes the document, then the archive, both within `budget` when there is one; logs "built
// tarball" on success.
Result<BuildOutput, BuildError> write_report(const BuildRequest& req, const ReportDocument& doc,
                                             SpaceBudget* budget = nullptr);

// The document steps, then the archive: merge_report and write_report.
Result<BuildOutput, BuildError> build_report(const BuildRequest& req, SpaceBudget* budget = nullptr);

}  // namespace fw::collect
