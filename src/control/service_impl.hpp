// The operator verbs over the outbox: the daemon builds one OperatorServiceImpl at start-up and
// shares it with every connection of the control socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/health.hpp"
#include "common/status_board.hpp"
#include "common/uuid.hpp"
#include "common/version.hpp"
#include "control/service.hpp"
#include "outbox/async_outbox.hpp"

namespace fw::control {

// A listed dead letter's last_error is cut to this many bytes (then "..." is appended).
inline constexpr size_t kLastErrorListBytes = 200;

// `s` when it has at most `max` bytes; otherwise its longest prefix of at most `max` bytes that
// ends on a character boundary, followed by "...".
std::string shorten_last_error(std::string_view s, size_t max = kLastErrorListBytes);

class OperatorServiceImpl final : public OperatorService {
 public:
  // `board` holds what the scheduler and the sender report (the last tick, the last successful
  // send); `started_at` is the daemon's start in Unix seconds; `version` is shown by status;
  // `clock` gives the current time for the uptime.
  OperatorServiceImpl(std::string exports_dir, outbox::AsyncOutbox outbox, HealthState health,
                      std::shared_ptr<const StatusBoard> board, Uuid host_uuid, int64_t started_at,
                      std::string version = std::string(kVersion), const Clock& clock = system_clock());

  // status: the outbox usage (an outbox error answers alone), the health text, the scheduler's
  // last tick ("unknown" cluster role until one is recorded), the uptime and the time of the
  // last successful send.
  boost::asio::awaitable<OpResult> status() override;
  // One page, newest first: a limit of 0 asks for kDefaultDlListLimit, more than
  // kMaxDlListLimit for kMaxDlListLimit; has_more is set for a full page.
  boost::asio::awaitable<OpResult> dl_list(DlListArgs args) override;
  // The dead letter and the manifest of its archive (absent when the archive cannot be read).
  boost::asio::awaitable<OpResult> dl_inspect(Uuid id) override;
  boost::asio::awaitable<OpResult> dl_replay(Uuid id) override;
  // Discarding a dead letter that is not there succeeds.
  boost::asio::awaitable<OpResult> dl_discard(Uuid id) override;
  // Copies the archive to `dst`, a new file relative to the exports directory (created 0700
  // when missing); see prepare_export_target for the refusals.
  boost::asio::awaitable<OpResult> dl_export(Uuid id, std::string dst) override;

 private:
  std::string exports_dir_;
  outbox::AsyncOutbox outbox_;
  HealthState health_;
  std::shared_ptr<const StatusBoard> board_;
  std::string version_;
  Uuid host_uuid_;
  int64_t started_at_;
  const Clock* clock_;
};

// Checks an export destination and prepares its directory; returns the target path (the
// exports directory joined with `dst`). Refusals, in this order: InvalidArgs "dst must be
// relative", "dst must not contain '..'", "dst must name a file, not a directory" (it ends in
// "/" or its last component is "."), "dst must not lie in .partial, the directory of exports in
// progress"; the exports directory is created when missing (Internal "create exports dir: {e}")
// and given mode 0700; Internal "canonicalize exports dir: {e}"; InvalidArgs "dst has no
// parent", "dst escapes exports dir", "dst escapes exports dir after canonicalization",
// destination_exists (for anything at the target's name, a dangling link included). Then the
// target's directory is created (a failure shows in the copy). Blocking file-system calls.
Result<std::string, OperatorError> prepare_export_target(const std::string& exports_dir, const std::string& dst);
// InvalidArgs "destination already exists: {target}": the answer to an export whose target's
// name is taken, whether the check above finds it or the copy meets it.
OperatorError destination_exists(const std::string& target);

}  // namespace fw::control
