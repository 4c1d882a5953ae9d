// `config migrate`: reads the predecessor's configuration file, converts it (config/legacy.hpp),
// checks the result and prints or writes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "config/legacy.hpp"
#include "config/load.hpp"

namespace fw::cli {
namespace {

// The display form of a path inside a message.
std::string shown(const std::string& path) { return text::utf8_lossy(path); }

Status write_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  if (const int err = fs::write_all(fd, content); err != 0) {
    ::close(fd);
    return os_error(err);
  }
  // A failed close can be the first report of a failed write (NFS, quota).
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

}  // namespace

Status run_migrate(const std::string& input, const std::optional<std::string>& output, bool force) {
  auto raw = fs::read_file_limited(input, config::kMaxLegacyFileBytes);
  if (!raw && raw.error() == EFBIG)
    return Error("read " + shown(input) + ": file is larger than " + std::to_string(config::kMaxLegacyFileBytes) +
                 " bytes");
  if (!raw) return Error("read " + shown(input) + ": " + os_error_text(raw.error()));
  if (!text::is_valid_utf8(*raw)) return Error("read " + shown(input) + ": stream did not contain valid UTF-8");

  auto legacy = config::read_legacy_config(*raw);
  if (!legacy) return Error("parse " + shown(input) + ": " + legacy.error().to_string());

  config::MigratedConfig migrated = config::legacy_to_toml(*legacy);

  // The text must read back as a configuration that this system accepts.
  auto cfg = config::parse_config_text(migrated.toml);
  if (!cfg) return Error("validated parse failed: " + cfg.error().report());
  auto valid = config::validate(*cfg);
  if (!valid) return Error("validated config rejected: " + valid.error().debug());

  for (const std::string& w : migrated.warnings) FW_TRY(write_stderr("warning: " + w + "\n"));

  if (!output) return write_stdout(migrated.toml);

  struct stat st {};
  if (!force && ::stat(output->c_str(), &st) == 0)
    return Error("output " + shown(*output) + " already exists (pass --force to overwrite)");
  FW_TRY(write_file(*output, migrated.toml));
  return write_stderr("wrote " + shown(*output) + "\n");
}

}  // namespace fw::cli
