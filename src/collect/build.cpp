#include "collect/build.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "collect/plugin_files.hpp"
#include "collect/workdirs.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/time.hpp"

namespace fw::collect {

std::string BuildError::to_string() const {
  const std::string& inner = inner_.message();
  switch (kind_) {
    case Kind::Merge: return "merge failed: " + inner;
    case Kind::WriteResult: return "write result.json failed: " + inner;
    case Kind::Tar: return "tar failed: " + inner;
    case Kind::Mkdir: return "mkdir failed: " + inner;
  }
  return inner;
}

Error BuildError::into_error() const { return Error(to_string(), inner_); }

namespace {

// Writes the document as a new file; the error is the errno of the failing call (ENOSPC for a
// write the budget refused). Whatever lies at its place is removed first, and the file is
// created exclusively without following a link: a link left there is replaced, never written
// through.
Result<void, int> write_document(const std::string& path, const ReportDocument& doc, SpaceBudget* budget) {
  // A write the disk refused although the budget let it through stops the budget as well.
  auto failed = [&](uint64_t n, int err) {
    if (budget) (void)budget->found_full(path, n, err);
    return unexpected(err);
  };
  auto fd = create_replacing(path);
  if (!fd) {
    if (budget) (void)budget->found_no_room(path, fd.error());
    return unexpected(fd.error());
  }
  int err = 0;
  uint64_t failed_bytes = 0;
  TextOut out([&](std::string_view chunk) {
    if (err != 0) return;
    if (budget && !budget->admit(path, chunk.size())) err = ENOSPC;
    else err = fs::write_all(fd->get(), chunk);
    if (err != 0) failed_bytes = chunk.size();
  });
  doc.write(out);
  if (err != 0) return failed(failed_bytes, err);
  if (::close(fd->release()) != 0) return failed(0, errno);
  return {};
}

}  // namespace

Result<ReportDocument, BuildError> merge_report(const BuildRequest& req) {
  auto merged = merge_outputs(req);
  if (!merged) return BuildError(std::move(merged).error());
  ReportDocument doc = std::move(merged).value();
  doc.set("manifest", build_manifest(req));
  return doc;
}

ReportSize measure_report(const BuildRequest& req, const ReportDocument& doc) {
  // Fresh samples for every estimate: no file can be laid out against the blocks read.
  uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(now_unix_secs());
  }
  return estimate_report(
      req.final_dir,
      [&doc](const std::function<void(std::string_view)>& sink) {
        TextOut out(sink);
        doc.write(out);
      },
      seed);
}

Result<void, BuildError> write_report_document(const BuildRequest& req, const ReportDocument& doc,
                                              SpaceBudget* budget) {
  if (auto made = make_dirs(req.final_dir); !made) {
    const MakeError& e = made.error();
    if (budget && budget->found_no_room(e.path(), e.os_error())) return BuildError::mkdir(low_space_text(*budget->stopped()));
    return BuildError::mkdir(e.to_string());
  }

  const std::string path = fs::join(req.final_dir, kDocumentName);
  auto written = write_document(path, doc, budget);
  if (!written && budget && budget->stopped()) return BuildError::write_result(low_space_text(*budget->stopped()));
  if (!written) return BuildError::write_result(fs::write_error_text(written.error(), path));
  return {};
}

Result<void, BuildError> write_report_document(const BuildRequest& req, SpaceBudget* budget) {
  FW_TRY_ASSIGN(ReportDocument doc, merge_report(req));
  return write_report_document(req, doc, budget);
}

Result<BuildOutput, BuildError> write_report(const BuildRequest& req, const ReportDocument& doc, SpaceBudget* budget) {
  FW_TRY(write_report_document(req, doc, budget));
  auto tarball = write_tarball(req.final_dir, req.spool_dir, req.spool_tmp_dir, req.run_id, budget);
  if (!tarball) return BuildError(std::move(tarball).error());
  BuildOutput out = std::move(tarball).value();
  const std::string run_id = req.run_id.to_string();
  const std::string sha = to_hex(out.sha256);
  FW_INFO("ferrowick.run.built", "built tarball", {"run_id", run_id}, {"path", out.tarball_path}, {"sha256", sha},
          {"size_bytes", out.size_bytes});
  return out;
}

Result<BuildOutput, BuildError> build_report(const BuildRequest& req, SpaceBudget* budget) {
  FW_TRY_ASSIGN(ReportDocument doc, merge_report(req));
  return write_report(req, doc, budget);
}

}  // namespace fw::collect
