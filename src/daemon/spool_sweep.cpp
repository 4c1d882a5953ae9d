/*
 * Decides which spool files are orphaned archives and finds them. spool_file_run_id reduces a file
 * name to a canonical run id, and judge_spool_file adds the age test. OrphanScan keeps its
 * directory index and open listing between calls, so each next() returns a bounded batch and
 * resumes where the last one stopped. remove_orphans unlinks the candidates whose run is absent
 * from the set the caller supplies, and count_archives counts archive-named regular files of any
 * age.
 */
#include "daemon/spool_sweep.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fs.hpp"
#include "common/uuid.hpp"

namespace fw::daemon {

namespace {

bool strip_suffix(std::string_view& s, std::string_view suffix) {
  if (s.size() < suffix.size() || s.substr(s.size() - suffix.size()) != suffix) return false;
  s.remove_suffix(suffix.size());
  return true;
}

}  // namespace

std::optional<std::string> spool_file_run_id(std::string_view name) {
  std::string_view stem = name;
  // A name with neither suffix is parsed whole, so a bare UUID file name also yields a run id.
  if (!strip_suffix(stem, ".tar.gz.partial")) strip_suffix(stem, ".tar.gz");
  auto id = Uuid::parse(stem);
  if (!id) return std::nullopt;
  // Re-rendered through to_string so that every accepted text form maps to one id for comparison
  // with referenced runs.
  return id->to_string();
}

SweepDecision judge_spool_file(std::string_view name, int64_t mtime, int64_t now, int64_t grace_secs) {
  if (!spool_file_run_id(name)) return SweepDecision::NotAnArchive;
  // In 128 bits: any two stored times and any grace compare without overflow.
  const __int128 age = static_cast<__int128>(now) - mtime;
  // Example: grace 3600, now 10000 and mtime 7000 give age 3000, which is TooYoung; a future mtime
  // gives a negative age, which is also TooYoung.
  if (age < grace_secs) return SweepDecision::TooYoung;
  return SweepDecision::Candidate;
}

OrphanScan::OrphanScan(std::vector<std::string> dirs, int64_t now, int64_t grace_secs, int64_t spared_since)
    : dirs_(std::move(dirs)), now_(now), grace_(grace_secs), spared_since_(spared_since) {}

Result<std::vector<OrphanCandidate>> OrphanScan::next(size_t max) {
  std::vector<OrphanCandidate> out;
  while (out.size() < max && dir_ < dirs_.size()) {
    const std::string& dir = dirs_[dir_];
    if (!listing_) {
      struct stat dst{};
      // A directory that cannot be stat'ed, such as one that does not exist, is skipped instead of
      // failing the scan.
      if (::stat(dir.c_str(), &dst) != 0) {
        ++dir_;
        continue;
      }
      listing_.reset(::opendir(dir.c_str()));
      if (!listing_) return Error("open dir " + dir + ": " + os_error_text(errno));
    }
    // readdir returns null both at the end and on error, so errno is cleared first and checked
    // afterwards to tell the two apart.
    errno = 0;
    const dirent* e = ::readdir(listing_.get());
    if (e == nullptr) {
      if (errno != 0) return Error("read dir " + dir + ": " + os_error_text(errno));
      // Closing the listing and advancing the index together makes the next pass of the loop open
      // the following directory.
      listing_.reset();
      ++dir_;
      continue;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + std::string(name);
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file qualifies; entries that vanished or
    // are not regular files are skipped.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Example: spared_since 5000, file mtime 1000, now 8000 and grace 3600 give modified 5000 and
    // age 3000, so the file is TooYoung although its own age is 7000.
    const int64_t modified = std::max<int64_t>(st.st_mtim.tv_sec, spared_since_);
    if (judge_spool_file(name, modified, now_, grace_) != SweepDecision::Candidate) continue;
    // The dereference relies on judge_spool_file returning Candidate only for names that yield a
    // run id.
    out.push_back({std::move(path), *spool_file_run_id(name)});
  }
  return out;
}

uint64_t count_archives(const std::vector<std::string>& dirs) {
  uint64_t count = 0;
  for (const std::string& dir : dirs) {
    fs::UniqueDir listing(::opendir(dir.c_str()));
    if (!listing) continue;
    while (const dirent* e = ::readdir(listing.get())) {
      if (!spool_file_run_id(e->d_name)) continue;
      struct stat st {};
      const std::string path = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + e->d_name;
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++count;
    }
  }
  return count;
}

uint64_t remove_orphans(const std::vector<OrphanCandidate>& candidates,
                        const std::unordered_set<std::string>& referenced) {
  uint64_t removed = 0;
  for (const auto& c : candidates) {
    // Runs are compared in the canonical form that spool_file_run_id produced.
    if (referenced.count(c.run_id) != 0) continue;
    (void)::unlink(c.path.c_str());
    ++removed;
  }
  return removed;
}

}  // namespace fw::daemon
