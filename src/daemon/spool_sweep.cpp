#include "daemon/spool_sweep.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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
  if (!strip_suffix(stem, ".tar.gz.partial")) strip_suffix(stem, ".tar.gz");
  auto id = Uuid::parse(stem);
  if (!id) return std::nullopt;
  return id->to_string();
}

SweepDecision judge_spool_file(std::string_view name, int64_t mtime, const std::unordered_set<std::string>& referenced,
                               int64_t now, int64_t grace_secs) {
  const std::optional<std::string> run = spool_file_run_id(name);
  if (!run) return SweepDecision::NotAnArchive;
  if (referenced.count(*run) != 0) return SweepDecision::Referenced;
  // In 128 bits: any two stored times and any grace compare without overflow.
  const __int128 age = static_cast<__int128>(now) - mtime;
  if (age < grace_secs) return SweepDecision::TooYoung;
  return SweepDecision::Remove;
}

Result<uint64_t> sweep_orphan_files(const std::vector<std::string>& dirs,
                                    const std::unordered_set<std::string>& referenced, int64_t now,
                                    int64_t grace_secs) {
  uint64_t removed = 0;
  for (const std::string& dir : dirs) {
    struct stat dst{};
    if (::stat(dir.c_str(), &dst) != 0) continue;

    fs::UniqueDir d(::opendir(dir.c_str()));
    if (!d) return Error("open dir " + dir + ": " + os_error_text(errno));
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) return Error("read dir " + dir + ": " + os_error_text(errno));
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = prefix + std::string(name);
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (judge_spool_file(name, st.st_mtim.tv_sec, referenced, now, grace_secs) != SweepDecision::Remove) continue;
      (void)::unlink(path.c_str());
      ++removed;
    }
  }
  return removed;
}

}  // namespace fw::daemon
