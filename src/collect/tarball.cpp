#include "collect/tarball.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "collect/archive_estimate.hpp"
#include "collect/dir_walk.hpp"
#include "collect/tar_format.hpp"
#include "collect/workdirs.hpp"
#include "common/fs.hpp"
#include "common/time.hpp"

namespace fw::collect {

namespace {

constexpr size_t kGzipOutBuffer = 32 * 1024;
constexpr size_t kReadBuffer = 128 * 1024;
// The report document, which every report archive holds at its root.
constexpr const char* kNotRegularText = "not a regular file";

// The zero bytes that fill a file's content up to a whole tar block.
uint64_t tar_padding(uint64_t size) { return (kTarBlock - size % kTarBlock) % kTarBlock; }

std::string invalid_name_text(std::string_view name) {
  return "tar entry name too long or invalid: " + std::string(name);
}

// gzip (level 6, fixed header: no name, mtime 0, OS 255) into a file, hashing and counting
// exactly the bytes the file accepted; each write asks the budget first, when there is one.
class GzipFileWriter {
 public:
  // `path` names the file open at `fd` in the error of a write that finds no room.
  GzipFileWriter(int fd, std::string path, SpaceBudget* budget)
      : fd_(fd), path_(std::move(path)), budget_(budget), out_(new unsigned char[kGzipOutBuffer]) {}
  ~GzipFileWriter() {
    if (initialised_) deflateEnd(&zs_);
  }
  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;

  // The error text, when the stream cannot be set up.
  std::string init() {
    if (deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "deflate init failed";
    initialised_ = true;
    header_ = gz_header{};
    header_.os = 255;
    if (deflateSetHeader(&zs_, &header_) != Z_OK) return "deflate header failed";
    zs_.next_out = out_.get();
    zs_.avail_out = kGzipOutBuffer;
    return {};
  }

  // The error text on failure; empty on success.
  std::string write(const void* data, size_t n) {
    while (n > 0) {
      uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
      zs_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
      zs_.avail_in = chunk;
      while (zs_.avail_in > 0) {
        if (deflate(&zs_, Z_NO_FLUSH) == Z_STREAM_ERROR) return "deflate failed";
        if (zs_.avail_out == 0) {
          if (auto e = drain(); !e.empty()) return e;
        }
      }
      data = static_cast<const char*>(data) + chunk;
      n -= chunk;
    }
    return {};
  }

  std::string finish() {
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    for (;;) {
      int rc = deflate(&zs_, Z_FINISH);
      if (rc == Z_STREAM_ERROR) return "deflate failed";
      if (rc == Z_STREAM_END || zs_.avail_out == 0) {
        if (auto e = drain(); !e.empty()) return e;
      }
      if (rc == Z_STREAM_END) return {};
    }
  }

  Sha256::Digest digest() { return sha_.finish(); }
  uint64_t count() const { return count_; }

 private:
  // Hands the filled part of the output buffer to the file.
  std::string drain() {
    const unsigned char* p = out_.get();
    const size_t n = kGzipOutBuffer - zs_.avail_out;
    if (budget_ && !budget_->admit(path_, n)) return low_space_text(*budget_->stopped());
    if (int err = fs::write_all(fd_, {reinterpret_cast<const char*>(p), n}); err != 0) {
      if (budget_ && budget_->found_full(path_, n, err)) return low_space_text(*budget_->stopped());
      return fs::write_error_text(err, path_);
    }
    sha_.update(p, n);
    count_ += n;
    zs_.next_out = out_.get();
    zs_.avail_out = kGzipOutBuffer;
    return {};
  }

  int fd_;
  std::string path_;
  SpaceBudget* budget_;
  z_stream zs_{};
  gz_header header_{};
  bool initialised_ = false;
  std::unique_ptr<unsigned char[]> out_;
  Sha256 sha_;
  uint64_t count_ = 0;
};

class TarWalker {
 public:
  TarWalker(GzipFileWriter& gz, std::string base) : gz_(gz), base_(std::move(base)), buf_(new char[kReadBuffer]) {}

  Result<void, TarError> append_dir_entry(const std::string& name) {
    if (!tar_name_ok(name)) return entry_error(name, invalid_name_text(name));
    auto mtime = static_cast<uint64_t>(now_unix_secs());
    TarHeader h = tar_dir_header(name, mtime);
    if (auto e = gz_.write(h.data(), h.size()); !e.empty()) return entry_error(name, e);
    return {};
  }

  // Appends the entries below the directory open at `root` (owned): depth-first, each directory
  // in its listing order, a subdirectory's entry directly followed by its contents. The report
  // document "result.json" must be among them as a regular file.
  Result<void, TarError> walk(fs::UniqueFd root) {
    auto tree = DirWalk::start(std::move(root), base_);
    if (!tree) return entry_error(base_, os_error_text(tree.error()));
    bool document_seen = false, document_archived = false;
    for (;;) {
      const DirWalk::Entry* e = tree->next();
      if (!e) {
        if (tree->at_root()) break;
        if (auto left = tree->leave(); !left) return entry_error(tree->path(), os_error_text(left.error()));
        continue;
      }
      const std::string& name = e->name;
      const std::string path = tree->path_of(name);
      const bool is_document = tree->at_root() && name == kDocumentName;
      document_seen = document_seen || is_document;
      struct stat st {};
      if (fstatat(tree->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return entry_error(path, os_error_text(errno));
      }
      if (S_ISREG(st.st_mode)) {
        FW_TRY_ASSIGN(bool archived, append_file(tree->fd(), name, path, "./" + tree->relative() + name));
        document_archived = document_archived || (is_document && archived);
      } else if (S_ISDIR(st.st_mode)) {
        FW_TRY(append_dir_entry("./" + tree->relative() + name + "/"));
        if (int err = tree->enter(name); err != 0) return entry_error(path, os_error_text(err));
      }
      // Symbolic links, pipes, sockets and devices are not archived.
    }
    if (!document_archived) {
      return entry_error(fs::join(base_, kDocumentName),
                         document_seen ? std::string(kNotRegularText) : os_error_text(ENOENT));
    }
    return {};
  }

  Result<void, TarError> finish_tar() {
    static const unsigned char zeros[2 * kTarBlock] = {};
    if (auto e = gz_.write(zeros, sizeof zeros); !e.empty()) return entry_error(base_, e);
    return {};
  }

 private:
  // Appends the regular file `name` of the directory open at `dfd`; false when it turns out not
  // to be one when opened, and is left out.
  Result<bool, TarError> append_file(int dfd, const std::string& name, const std::string& path,
                                     const std::string& entry) {
    if (!tar_name_ok(entry)) return entry_error(path, invalid_name_text(entry));
    // Opened without following a link and without blocking on a FIFO; the type is checked
    // again on the descriptor, so an entry swapped since the listing is never read.
    fs::UniqueFd fd(openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ELOOP || errno == ENXIO) return false;
      return entry_error(path, os_error_text(errno));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return entry_error(path, os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return false;

    TarFileMeta meta{static_cast<uint32_t>(st.st_mode), static_cast<uint64_t>(st.st_uid),
                     static_cast<uint64_t>(st.st_gid), static_cast<uint64_t>(st.st_size),
                     st.st_mtime < 0 ? 0 : static_cast<uint64_t>(st.st_mtime)};
    TarHeader h = tar_file_header(entry, meta);
    if (auto e = gz_.write(h.data(), h.size()); !e.empty()) return entry_error(path, e);

    // Exactly the size in the header is archived, even when the file changes meanwhile: a
    // file that shrank is filled with zero bytes, one that grew is cut.
    uint64_t left = meta.size;
    while (left > 0) {
      size_t want = left < kReadBuffer ? static_cast<size_t>(left) : kReadBuffer;
      ssize_t n = ::read(fd.get(), buf_.get(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return entry_error(path, os_error_text(errno));
      }
      if (n == 0) {
        std::memset(buf_.get(), 0, want);
        n = static_cast<ssize_t>(want);
      }
      if (auto e = gz_.write(buf_.get(), static_cast<size_t>(n)); !e.empty()) return entry_error(path, e);
      left -= static_cast<uint64_t>(n);
    }
    const auto pad = static_cast<size_t>(tar_padding(meta.size));
    if (pad > 0) {
      static const unsigned char zeros[kTarBlock] = {};
      if (auto e = gz_.write(zeros, pad); !e.empty()) return entry_error(path, e);
    }
    return true;
  }

  static TarError entry_error(const std::string& entry, std::string source) {
    return TarError(TarError::Kind::WriteEntry, entry, std::move(source));
  }

  GzipFileWriter& gz_;
  std::string base_;
  std::unique_ptr<char[]> buf_;
};

// Removes the archive's temporary file when the build ends before it was renamed into place.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (!renamed_) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  void renamed() { renamed_ = true; }

 private:
  std::string path_;
  bool renamed_ = false;
};

// Makes `path` with its missing parents; a file system found without room for one stops the
// budget, naming it.
Result<void, TarError> mkdir_all(const std::string& path, SpaceBudget* budget) {
  auto made = make_dirs(path);
  if (made) return {};
  const MakeError& e = made.error();
  if (budget && budget->found_no_room(e.path(), e.os_error()))
    return TarError(TarError::Kind::Mkdir, path, low_space_text(*budget->stopped()));
  return TarError(TarError::Kind::Mkdir, path, e.to_string());
}

}  // namespace

std::string TarError::to_string() const {
  switch (kind_) {
    case Kind::Mkdir: return "mkdir " + path_ + " failed: " + source_;
    case Kind::Create: return "create " + path_ + " failed: " + source_;
    case Kind::WriteEntry: return "write tar entry " + path_ + " failed: " + source_;
    case Kind::Fsync: return "fsync " + path_ + " failed: " + source_;
    case Kind::Rename: return "rename " + path_ + " -> " + to_ + " failed: " + source_;
    case Kind::OpenDir: return "open dir " + path_ + " failed: " + source_;
  }
  return source_;
}

Error TarError::into_error() const { return Error(to_string(), Error(source_)); }

std::string tarball_file_name(const Uuid& run_id) { return run_id.to_string() + ".tar.gz"; }
std::string partial_file_name(const Uuid& run_id) { return run_id.to_string() + ".tar.gz.partial"; }

Result<BuildOutput, TarError> write_tarball(const std::string& final_dir, const std::string& spool_dir,
                                            const std::string& spool_tmp_dir, const Uuid& run_id,
                                            SpaceBudget* budget) {
  FW_TRY(mkdir_all(spool_dir, budget));
  FW_TRY(mkdir_all(spool_tmp_dir, budget));

  const std::string partial = fs::join(spool_tmp_dir, partial_file_name(run_id));
  const std::string target = fs::join(spool_dir, tarball_file_name(run_id));
  // A disk found full by a call the budget did not see (the file's creation, its sync, the
  // rename, the directory's sync) stops the budget as a refused write would.
  auto low_text = [&] { return low_space_text(*budget->stopped()); };
  auto failed = [&](TarError::Kind kind, int err) {
    if (budget && budget->found_full(partial, 0, err)) return TarError(kind, partial, low_text());
    return TarError(kind, partial, os_error_text(err));
  };
  fs::UniqueFd file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) {
    const int err = errno;
    if (budget && budget->found_no_room(partial, err)) return TarError(TarError::Kind::Create, partial, low_text());
    return TarError(TarError::Kind::Create, partial, os_error_text(err));
  }
  // Nothing refers to a half-written archive and the outbox quota does not count it: every
  // failure until the rename removes it.
  PartialFile partial_file(partial);

  BuildOutput out;
  {
    GzipFileWriter gz(file.get(), partial, budget);
    if (auto e = gz.init(); !e.empty()) return TarError(TarError::Kind::WriteEntry, final_dir, e);
    TarWalker walker(gz, final_dir);
    FW_TRY(walker.append_dir_entry("./"));
    fs::UniqueFd root(::open(final_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return TarError(TarError::Kind::WriteEntry, final_dir, os_error_text(errno));
    FW_TRY(walker.walk(std::move(root)));
    FW_TRY(walker.finish_tar());
    if (auto e = gz.finish(); !e.empty()) return TarError(TarError::Kind::WriteEntry, final_dir, e);
    out.sha256 = gz.digest();
    out.size_bytes = gz.count();
  }
  if (::fsync(file.get()) != 0) return failed(TarError::Kind::Fsync, errno);
  if (::close(file.release()) != 0) return failed(TarError::Kind::Fsync, errno);

  if (::rename(partial.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (budget && budget->found_no_room(target, err)) return TarError(TarError::Kind::Rename, partial, low_text(), target);
    return TarError(TarError::Kind::Rename, partial, os_error_text(err), target);
  }
  partial_file.renamed();

  fs::UniqueFd dir(::open(spool_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return TarError(TarError::Kind::OpenDir, spool_dir, os_error_text(errno));
  if (::fsync(dir.get()) != 0) {
    const int err = errno;
    // An archive whose name may not last is not kept when the collection stops for want of
    // room: nothing would ever send it.
    if (budget && budget->found_no_room(spool_dir, err)) {
      ::unlink(target.c_str());
      return TarError(TarError::Kind::Fsync, spool_dir, low_text());
    }
    return TarError(TarError::Kind::Fsync, spool_dir, os_error_text(err));
  }

  out.tarball_path = target;
  return out;
}

ReportSize estimate_report(const std::string& final_dir, const DocumentText& document, uint64_t seed) {
  CompressedSizeEstimate est(seed);
  ReportSize size;
  auto header = [&est](const TarHeader& h) { est.add(h.data(), h.size()); };
  const int64_t now = now_unix_secs();
  const uint64_t mtime = now < 0 ? 0 : static_cast<uint64_t>(now);

  // The head, counted exactly: the entries in an order of their own, since what the archive
  // takes hardly depends on it. The document's size is known only once its text has gone by;
  // the digits of its header change next to nothing of what the header takes.
  const TarHeader root = tar_dir_header("./", mtime);
  const TarHeader doc = tar_file_header(std::string("./") + kDocumentName, TarFileMeta{S_IFREG | 0644, 0, 0, 0, mtime});
  est.add_head(std::string_view(reinterpret_cast<const char*>(root.data()), root.size()));
  est.add_head(std::string_view(reinterpret_cast<const char*>(doc.data()), doc.size()));
  document([&](std::string_view text) {
    size.document_bytes += text.size();
    est.add_head(text);
  });
  est.add_head_zeros(tar_padding(size.document_bytes));

  fs::UniqueFd dir(::open(final_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto walk = dir.valid() ? DirWalk::start(std::move(dir), final_dir) : Result<DirWalk, int>(unexpected(errno));
  while (walk) {
    const DirWalk::Entry* e = walk->next();
    if (!e) {
      if (walk->at_root() || !walk->leave()) break;
      continue;
    }
    const std::string& name = e->name;
    if (walk->at_root() && name == kDocumentName) continue;  // the document takes its place
    struct stat st {};
    if (::fstatat(walk->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // not archived, its name unchecked
    const std::string entry = "./" + walk->relative() + name + (S_ISDIR(st.st_mode) ? "/" : "");
    // The archive fails on the first entry it cannot name, and writes nothing after it: the
    // walk ends there, never deeper than such names reach.
    if (!tar_name_ok(entry)) break;
    if (S_ISDIR(st.st_mode)) {
      header(tar_dir_header(entry, mtime));
      (void)walk->enter(name);
    } else {
      const auto bytes = static_cast<uint64_t>(st.st_size);
      header(tar_file_header(entry, TarFileMeta{static_cast<uint32_t>(st.st_mode), static_cast<uint64_t>(st.st_uid),
                                                static_cast<uint64_t>(st.st_gid), bytes,
                                                st.st_mtime < 0 ? 0 : static_cast<uint64_t>(st.st_mtime)}));
      // Opened only when the estimate reads some of it, as the archive opens it: without
      // following a link or blocking on a FIFO, and read only when it is still a regular file.
      fs::UniqueFd fd;
      if (est.samples_within(bytes)) {
        fd.reset(::openat(walk->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (fd.valid() && (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))) fd.reset();
      }
      est.add_file(fd.valid() ? fd.get() : -1, bytes);
      est.add_zeros(tar_padding(bytes));
    }
  }
  est.add_zeros(2 * kTarBlock);
  size.archive_bytes = est.estimate();
  return size;
}

}  // namespace fw::collect
