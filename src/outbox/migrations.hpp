// The embedded schema migrations and the mechanism that applies them. Each migration's checksum
// is the SHA-384 digest of its exact SQL text; the bookkeeping table records version,
// description, success, checksum and execution time of every applied migration.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "outbox/pool.hpp"

namespace fw::outbox {

struct Migration {
  int64_t version;
  std::string_view description;  // stored as it stands, with its leading blank
  std::string_view sql;
};

// The migrations this program embeds, in ascending version order.
std::span<const Migration> embedded_migrations();

inline constexpr std::string_view kMigrationsTable = "schema_migrations";

// Refuses, before anything has written to it, an existing database file that the store must not
// change: one SQLite cannot read (damaged, truncated, not a database) or whose quick check finds it
// damaged (an empty file beside a log with content is looked at too), one that holds tables but
// no migration bookkeeping (another program's), bookkeeping of another shape, and recorded
// migrations that `run_migrations` would refuse. Only reads; a log beside the file is left as it
// is. A missing or empty file, and a database without tables, pass. Other connections that
// open and close the database meanwhile do not make it fail; it waits for them at most the busy
// time-out. Of `settings`, the path and the busy time-out are used.
DbResult<void> check_existing_database(const ConnectionSettings& settings, std::span<const Migration> migrations);

namespace testing {
// TEST ONLY: called each time the database is about to be opened to be checked, after the look
// at the files beside it. An empty hook removes it.
void set_check_hook(std::function<void()> hook);
}  // namespace testing

// Brings the database up to date with `migrations`: refuses a partially applied migration, a
// recorded version that is not embedded, and a recorded checksum that differs from the
// embedded one; applies each missing migration in its own transaction.
DbResult<void> run_migrations(Pool& pool, std::span<const Migration> migrations);

}  // namespace fw::outbox
