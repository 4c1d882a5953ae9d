// The report archive: the final work directory packed as a gzip-compressed tar stream, written
// under a temporary name with its SHA-256 and size computed on the way to the disk, synced and
// renamed into the spool directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "collect/disk_space.hpp"
#include "common/error.hpp"
#include "common/sha.hpp"
#include "common/uuid.hpp"

namespace fw::collect {

struct BuildOutput {
  std::string tarball_path;  // spool_dir/"{run_id}.tar.gz"
  Sha256::Digest sha256{};   // of the archive file's bytes
  uint64_t size_bytes = 0;   // of the archive file
};

class TarError {
 public:
  enum class Kind { Mkdir, Create, WriteEntry, Fsync, Rename, OpenDir };

  // `path` is the entry for WriteEntry and the source path for Rename.
  TarError(Kind kind, std::string path, std::string source, std::string to = {})
      : kind_(kind), path_(std::move(path)), to_(std::move(to)), source_(std::move(source)) {}

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::string& source() const { return source_; }

  // "mkdir {path} failed: {source}", "create {path} failed: {source}",
  // "write tar entry {entry} failed: {source}", "fsync {path} failed: {source}",
  // "rename {from} -> {to} failed: {source}", "open dir {path} failed: {source}".
  std::string to_string() const;
  Error into_error() const;  // the text above with the source as its cause

 private:
  Kind kind_;
  std::string path_;
  std::string to_;
  std::string source_;
};

// The report document's name in the final directory and at the archive's root.
inline constexpr const char* kDocumentName = "result.json";

// The archive's names: "{run_id}.tar.gz" and "{run_id}.tar.gz.partial".
std::string tarball_file_name(const Uuid& run_id);
std::string partial_file_name(const Uuid& run_id);

// Packs `final_dir` into spool_tmp_dir/"{run_id}.tar.gz.partial", syncs it, renames it to
// spool_dir/"{run_id}.tar.gz" and syncs the spool directory. Memory use does not depend on the
// size of the files, and grows with the depth and the number of entries; the walk holds a few
// descriptors at any depth. A report archive holds its document: when "result.json" is not
// archived as a regular file at the root, the build fails (WriteEntry naming it). With a
// `budget`, every write of the archive asks it first; a refused write, or a write or the file's
// sync that finds the disk full, fails the build with the low-space text as its cause and
// budget->stopped() naming the file system; a directory's creation, the file's creation, the
// rename or the spool directory's sync that finds it full does the same, naming its path (a
// directory made on the way is removed again, and so is the archive whose directory's sync
// failed). A failure before the rename removes the partial file.
Result<BuildOutput, TarError> write_tarball(const std::string& final_dir, const std::string& spool_dir,
                                            const std::string& spool_tmp_dir, const Uuid& run_id,
                                            SpaceBudget* budget = nullptr);

// What a report will write, told before any of it is written: its document exactly, its archive
// as estimated.
struct ReportSize {
  uint64_t document_bytes = 0;
  uint64_t archive_bytes = 0;
};

// Hands the report document's text to `sink`, piece by piece, as it will be written.
using DocumentText = std::function<void(const std::function<void(std::string_view)>& sink)>;

// The report that write_tarball would make of `final_dir` once `document` lies there as
// "result.json" (in place of any file of that name there now): the document's length, and the
// archive's size as CompressedSizeEstimate (drawing its samples from `seed`) gives it for the
// tar stream of those entries, with "./", the document's entry and the document as its head.
// The other files are read only where the estimate reads. The entries are taken in the
// archive's order up to the first whose name it refuses, where it would fail; entries that
// cannot be listed or read count as what they can be read as, or as nothing.
ReportSize estimate_report(const std::string& final_dir, const DocumentText& document, uint64_t seed);

}  // namespace fw::collect
