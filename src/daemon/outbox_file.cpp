#include "daemon/outbox_file.hpp"

#include "common/log.hpp"

namespace fw::daemon {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "ferrowick.vacuum";

}  // namespace

asio::awaitable<bool> keep_outbox_file(const outbox::AsyncOutbox& outbox, const std::string& db_path,
                                       const FatalStop& fatal) {
  auto state = co_await outbox.call(&outbox::OutboxRepo::restore_if_moved);
  if (!state) {
    FW_ERROR(kTarget, "outbox database check failed", {"path", db_path}, {"error", state.error().to_string()});
    co_return true;
  }
  switch (state->state) {
    case outbox::FileState::InPlace:
      break;
    case outbox::FileState::Restored:
      FW_ERROR(kTarget, "outbox database was removed; restored it from the open connection", {"path", db_path});
      break;
    case outbox::FileState::Replaced:
      FW_ERROR(kTarget, "outbox database path names another file; stopping", {"path", db_path},
               {"copy", state->kept_copy});
      fatal.stop(Error::context("outbox database at " + db_path,
                                Error("the path names another file than the open database; what it held is kept in " +
                                      state->kept_copy)));
      co_return false;
  }
  co_return true;
}

}  // namespace fw::daemon
