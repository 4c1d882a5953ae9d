#include "outbox/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>


namespace fw::outbox {

namespace {

std::string lock_error(const std::string& path, int err) { return path + ": " + os_error_text(err); }

// The command line of process `pid`, its words joined by blanks; empty when it cannot be read.
std::string command_of(pid_t pid) {
  auto text = fs::read_file_limited("/proc/" + std::to_string(pid) + "/cmdline", 4096);
  if (!text) return {};
  std::string out;
  for (char c : *text) out += c == '\0' ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Whether the lock file open at `fd` is empty or holds a process id and a line end, as the
// service writes it.
bool holds_a_pid_or_nothing(int fd, const struct stat& st) {
  if (st.st_size == 0) return true;
  if (st.st_size > 24) return false;
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return false;
  ssize_t i = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
  return i > 0 && (i == n || (i == n - 1 && text[i] == '\n'));
}

}  // namespace

std::string lock_path(const std::string& db_path) {
  const std::string name = fs::file_name(db_path).value_or("state.db");
  return fs::join(dir_of(db_path), "." + name + ".lock");
}

Result<std::optional<std::pair<fs::UniqueFd, FileId>>, std::string> StoreLock::lock_at(const std::string& path) {
  using Locked = std::optional<std::pair<fs::UniqueFd, FileId>>;
  // A file someone else put at the name (a link, a FIFO) is not taken for the lock.
  for (;;) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      if (errno == ELOOP) return path + " is a symbolic link, not the service's lock; remove it and start again";
      return lock_error(path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return lock_error(path, errno);
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file, and not the service's lock; remove it and start again";
    // The service's lock is a file of its own holding a process id: another file linked at the
    // name, or one holding anything else, is not written.
    if (st.st_nlink > 1 || !holds_a_pid_or_nothing(fd.get(), st))
      return path + " is another file than the service's lock; remove it and start again";
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Locked();
      return lock_error(path, errno);
    }
    // The name may have been given to another file between the open and the lock: only the
    // file the name leads to counts.
    const FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (!names(path, id)) continue;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) == 0) (void)::pwrite(fd.get(), pid.data(), pid.size(), 0);
    return Locked(std::pair{std::move(fd), id});
  }
}

Result<std::optional<std::unique_ptr<StoreLock>>, std::string> StoreLock::try_take(const std::string& db_path) {
  using Taken = std::optional<std::unique_ptr<StoreLock>>;
  const std::string path = lock_path(db_path);
  auto locked = lock_at(path);
  if (!locked) return std::move(locked).error();
  if (!*locked) return Taken();
  auto& [fd, id] = **locked;
  return Taken(std::unique_ptr<StoreLock>(new StoreLock(path, std::move(fd), id)));
}

std::optional<pid_t> StoreLock::holder(const std::string& db_path) {
  auto text = fs::read_file_limited(lock_path(db_path), 64);
  if (!text) return std::nullopt;
  std::string_view digits(*text);
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
  long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::string StoreLock::held_elsewhere(const std::string& db_path) {
  const std::string path = lock_path(db_path);
  const auto pid = holder(db_path);
  if (!pid) return path + " is held by another process";
  const std::string command = command_of(*pid);
  return path + " is held by process " + std::to_string(*pid) + (command.empty() ? "" : " (" + command + ")");
}

bool StoreLock::intact() const {
  FileId id;
  {
    std::lock_guard lock(mu_);
    id = id_;
  }
  return names(path_, id);
}

Result<bool, std::string> StoreLock::take_again() {
  auto locked = lock_at(path_);
  if (!locked) return std::move(locked).error();
  if (!*locked) return false;
  std::lock_guard lock(mu_);
  fd_ = std::move((*locked)->first);
  id_ = (*locked)->second;
  return true;
}

}  // namespace fw::outbox
