#include "outbox/migrations.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/sha.hpp"
#include "outbox/db_names.hpp"
#include "outbox/wal_index.hpp"

namespace fw::outbox {

namespace {

constexpr std::string_view kOutboxTables = R"sql(-- Collection runs and the report messages waiting for (or past) delivery.
CREATE TABLE ferrowick_runs (
    id TEXT PRIMARY KEY NOT NULL,
    host_uuid TEXT NOT NULL,
    cluster_role TEXT NOT NULL CHECK (cluster_role IN ('Master', 'Worker', 'Unknown')),
    period_start INTEGER NOT NULL,
    period_end INTEGER NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('Enqueued', 'Failed', 'EnqueueingReady', 'SkippedByQuota')),
    script_count INTEGER NOT NULL DEFAULT 0,
    tarball_path TEXT,
    tarball_sha256 TEXT,
    tarball_size_bytes INTEGER,
    created_at INTEGER NOT NULL,
    completed_at INTEGER,
    error TEXT
);

CREATE INDEX idx_ferrowick_runs_created ON ferrowick_runs(created_at);
CREATE INDEX idx_ferrowick_runs_status ON ferrowick_runs(status) WHERE status IN ('Failed', 'EnqueueingReady');

CREATE TABLE outbox_messages (
    id TEXT PRIMARY KEY NOT NULL,
    run_id TEXT NOT NULL REFERENCES ferrowick_runs(id) ON DELETE RESTRICT,
    partition INTEGER NOT NULL DEFAULT 0,
    payload_path TEXT NOT NULL,
    payload_sha256 TEXT NOT NULL,
    payload_size INTEGER NOT NULL,
    idempotency_key TEXT NOT NULL,
    metadata TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'Pending' CHECK (status IN ('Pending', 'InFlight', 'Acked', 'DeadLetter')),
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER NOT NULL,
    lease_expires_at INTEGER,
    lease_owner TEXT,
    last_error TEXT,
    created_at INTEGER NOT NULL,
    acked_at INTEGER,
    dead_lettered_at INTEGER,
    dead_letter_reason TEXT,
    retain_until INTEGER
);

CREATE INDEX idx_outbox_claim ON outbox_messages(status, next_attempt_at) WHERE status = 'Pending';
CREATE INDEX idx_outbox_claim_inflight ON outbox_messages(status, lease_expires_at) WHERE status = 'InFlight';
CREATE INDEX idx_outbox_retention ON outbox_messages(retain_until) WHERE status = 'DeadLetter';
CREATE INDEX idx_outbox_acked ON outbox_messages(acked_at) WHERE status = 'Acked';
CREATE INDEX idx_outbox_run_id ON outbox_messages(run_id);
)sql";

constexpr std::string_view kRunsSentAt = R"sql(-- When the server accepted the run's report; survives the vacuum of acked messages.
ALTER TABLE ferrowick_runs ADD COLUMN sent_at INTEGER;
CREATE INDEX IF NOT EXISTS idx_ferrowick_runs_sent_at ON ferrowick_runs(sent_at);
)sql";

constexpr std::string_view kRunsQozRid = R"sql(-- The server's report id from an accepted upload.
ALTER TABLE ferrowick_runs ADD COLUMN qoz_rid INTEGER;
CREATE INDEX IF NOT EXISTS idx_ferrowick_runs_qoz_rid ON ferrowick_runs(qoz_rid);
)sql";

constexpr std::string_view kUsageIndexes = R"sql(-- Waiting reports oldest first, with their sizes: the quota walks it to choose what to evict, and
-- the waiting bytes, the waiting count and the oldest waiting report are read from it alone.
CREATE INDEX idx_outbox_pending_age ON outbox_messages(status, created_at, payload_size) WHERE status = 'Pending';
-- The dead letters' count and bytes, read without the table.
CREATE INDEX idx_outbox_dead_size ON outbox_messages(status, payload_size) WHERE status = 'DeadLetter';
)sql";

constexpr std::string_view kPendingBytes = R"sql(-- The bytes of the waiting reports, kept by the database on every change of a message, so that
-- the quota's eviction learns them in one read however many reports wait.
CREATE TABLE outbox_pending_bytes (
    id INTEGER PRIMARY KEY NOT NULL CHECK (id = 0),
    bytes INTEGER NOT NULL
);
INSERT INTO outbox_pending_bytes (id, bytes)
    SELECT 0, COALESCE(SUM(payload_size), 0) FROM outbox_messages WHERE status = 'Pending';
CREATE TRIGGER outbox_pending_bytes_insert AFTER INSERT ON outbox_messages WHEN NEW.status = 'Pending'
BEGIN
    UPDATE outbox_pending_bytes SET bytes = bytes + NEW.payload_size WHERE id = 0;
END;
CREATE TRIGGER outbox_pending_bytes_delete AFTER DELETE ON outbox_messages WHEN OLD.status = 'Pending'
BEGIN
    UPDATE outbox_pending_bytes SET bytes = bytes - OLD.payload_size WHERE id = 0;
END;
CREATE TRIGGER outbox_pending_bytes_update AFTER UPDATE OF status, payload_size ON outbox_messages
    WHEN OLD.status = 'Pending' OR NEW.status = 'Pending'
BEGIN
    UPDATE outbox_pending_bytes
        SET bytes = bytes + (CASE WHEN NEW.status = 'Pending' THEN NEW.payload_size ELSE 0 END)
                          - (CASE WHEN OLD.status = 'Pending' THEN OLD.payload_size ELSE 0 END)
        WHERE id = 0;
END;
)sql";

constexpr std::string_view kDeadLetterList = R"sql(-- The dead letters newest first, in the order the listing pages through them, with the reason
-- its filter looks at: a page reads the entries from its cursor on and the rows it shows.
CREATE INDEX idx_outbox_dead_list ON outbox_messages(dead_lettered_at, id, dead_letter_reason)
    WHERE status = 'DeadLetter';
)sql";

constexpr Migration kMigrations[] = {
    {1, " outbox tables", kOutboxTables},
    {2, " ferrowick runs sent at", kRunsSentAt},
    {3, " ferrowick runs qoz rid", kRunsQozRid},
    {4, " outbox usage indexes", kUsageIndexes},
    {5, " outbox pending bytes", kPendingBytes},
    {6, " outbox dead letter list", kDeadLetterList},
};

std::string checksum(std::string_view sql) {
  std::string hex = sha384_hex(sql);
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return bytes;
}

DbError migration_error(std::string text) { return DbError{std::move(text), 0}; }

struct Applied {
  int64_t version;
  std::string checksum;
};

// The recorded migrations, once every record has been found acceptable: none partially applied,
// none unknown to `migrations`, none whose checksum differs from the embedded one. Only reads.
DbResult<std::vector<Applied>> recorded_migrations(Connection& c, std::span<const Migration> migrations) {
  auto dirty = c.prepare("SELECT version FROM schema_migrations WHERE success = false ORDER BY version LIMIT 1");
  if (!dirty) return std::move(dirty).error();
  auto has_dirty = dirty->step();
  if (!has_dirty) return std::move(has_dirty).error();
  if (*has_dirty) {
    int64_t v = dirty->column_int64(0);
    return migration_error("migration " + std::to_string(v) +
                           " is partially applied; fix and remove row from `schema_migrations` table");
  }

  std::vector<Applied> applied;
  auto list = c.prepare("SELECT version, checksum FROM schema_migrations ORDER BY version");
  if (!list) return std::move(list).error();
  for (;;) {
    auto row = list->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    applied.push_back({list->column_int64(0), list->column_blob(1)});
  }

  for (const auto& a : applied) {
    bool known = false;
    for (const auto& m : migrations) known = known || m.version == a.version;
    if (!known)
      return migration_error("migration " + std::to_string(a.version) +
                             " was previously applied but is missing in the resolved migrations");
  }
  for (const auto& m : migrations) {
    for (const auto& a : applied)
      if (a.version == m.version && a.checksum != checksum(m.sql))
        return migration_error("migration " + std::to_string(m.version) +
                               " was previously applied but has been modified");
  }
  return applied;
}

std::function<void()>& check_hook() {
  static std::function<void()> hook;
  return hook;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The files beside a database that decide how it is opened without changing it.
struct SideFiles {
  bool wal = false;
  bool shm = false;
};

SideFiles side_files(const std::string& path) { return {file_exists(path + "-wal"), file_exists(path + "-shm")}; }

// SQLite's quick check of the database with its log, as it stands: a damaged one is refused, and
// left as it is.
DbResult<void> quick_check_as_it_stands(Connection& c) {
  auto check = c.prepare("PRAGMA quick_check(3)");
  if (!check) return std::move(check).error();
  std::string found;
  for (;;) {
    auto row = check->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    const std::string text(check->column_text(0));
    if (text != "ok") found += (found.empty() ? "" : "; ") + text;
  }
  if (found.empty()) return {};
  return DbError{"the database is damaged: SQLite's quick check finds: " + found +
                     "; it and its log are left as they are",
                 SQLITE_CORRUPT};
}

DbResult<void> check_database_as_it_stands(const ConnectionSettings& open_settings, SideFiles side,
                                           std::span<const Migration> migrations) {
  ConnectionSettings settings;
  settings.path = open_settings.path;
  settings.busy_timeout_ms = open_settings.busy_timeout_ms;
  settings.create = false;
  settings.foreign_keys = false;
  settings.wal = false;
  // A log left by a writer that ended without folding it in is read as it stands: a refused
  // database keeps it, and an accepted one has it folded in by the store's own connection. With
  // no log, a read-write connection removes the log it may create again when it closes.
  settings.read_only = side.wal;
  // The log's index is only read where it describes the log; one that does not (a writer killed
  // while beginning the log anew) is rebuilt from the log, which changes nothing stored.
  settings.shm_read_only =
      side.wal && side.shm && index_describes_log(open_settings.path + "-wal", open_settings.path + "-shm");
  auto conn = Connection::open(settings);
  if (!conn) return std::move(conn).error();
  Connection& c = **conn;

  std::vector<std::string> names;
  bool bookkeeping = false;
  {
    auto objects = c.prepare(
        "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite\\_%' "
        "ESCAPE '\\' ORDER BY name");
    if (!objects) return std::move(objects).error();
    for (;;) {
      auto row = objects->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      const std::string name(objects->column_text(1));
      if (objects->column_text(0) == "table" && name == kMigrationsTable) bookkeeping = true;
      names.push_back(name);
    }
  }
  if (!bookkeeping) {
    if (names.empty()) return {};  // a database without tables is as good as a new one
    constexpr size_t kShown = 5;
    std::string list;
    for (size_t i = 0; i < names.size() && i < kShown; ++i) list += (i ? ", " : "") + names[i];
    if (names.size() > kShown) list += " and " + std::to_string(names.size() - kShown) + " more";
    return migration_error("not an outbox database: it holds tables (" + list + ") but no table " +
                           std::string(kMigrationsTable));
  }

  std::vector<std::string> columns;
  {
    auto info = c.prepare("PRAGMA table_info(schema_migrations)");
    if (!info) return std::move(info).error();
    for (;;) {
      auto row = info->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      columns.emplace_back(info->column_text(info->column_index("name")));
    }
  }
  for (const char* needed : {"version", "description", "success", "checksum", "execution_time"}) {
    if (std::find(columns.begin(), columns.end(), needed) == columns.end())
      return migration_error("not an outbox database: its table " + std::string(kMigrationsTable) +
                             " has no column " + needed);
  }
  auto recorded = recorded_migrations(c, migrations);
  if (!recorded) return std::move(recorded).error();
  return quick_check_as_it_stands(c);
}

}  // namespace

std::span<const Migration> embedded_migrations() { return kMigrations; }

DbResult<void> check_existing_database(const ConnectionSettings& open_settings,
                                       std::span<const Migration> migrations) {
  const std::string& path = open_settings.path;
  struct stat st {};
  // Nothing to keep: the open creates the database, or reports why it cannot. An empty file
  // beside a log with content is a database that lost its pages, and is looked at.
  auto log = companion_holds(path + kLogSuffix, kLogSuffix);
  const bool log_with_content = log && *log == Holds::Other;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_size == 0 && !log_with_content)) return {};
  // What SQLite's checks cannot see: an empty file is read as a new database, whatever a log
  // beside it holds, and a file cut short reads as zeros past its end. The file is read only while
  // no connection of this process has it open (closing a descriptor would drop their locks); what
  // it says is given once SQLite's own checks have passed, whose words come first.
  const auto size = static_cast<uint64_t>(st.st_size);
  // SQLite itself removes the log of an empty database file as it opens it: refused before any
  // connection has seen it.
  if (size == 0)
    return DbError{"the database is damaged: its file is empty, and its log holds " +
                       std::to_string(file_size(path + kLogSuffix)) +
                       " bytes written for it; it and its log are left as they are",
                   SQLITE_CORRUPT};
  std::optional<DbError> cut;
  if (!open_in_this_process(FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})) {
    if (const auto header = read_db_header_at(path); header && header->valid()) {
      // A checkpoint cut short (its writer killed, or out of room) leaves the first page as the
      // log holds it and the pages past the end still in the log, which makes the file whole.
      if (const auto pages = header->pages();
          pages && size < *pages * header->page_size() && !log_fills(path + kLogSuffix, *header, size))
        cut = DbError{"the database is damaged: it holds " + std::to_string(size) + " bytes, fewer than the " +
                          std::to_string(*pages) + " pages of " + std::to_string(header->page_size()) +
                          " bytes its header counts; it and its log are left as they are",
                      SQLITE_CORRUPT};
    }
  }

  // The last connection to close folds the log into the file and removes it with its index.
  // Under the shared lock no other connection can, so the look at the files beside the
  // database stays true until the check has closed its own. Without a log the check opens the
  // database for writing, which needs no lock; held, the lock would keep that connection from
  // removing at its close the log it creates.
  auto locked = SharedFileLock::acquire(path, open_settings.busy_timeout_ms);
  if (!locked) return std::move(locked).error();
  std::unique_ptr<SharedFileLock> lock = std::move(*locked);
  const SideFiles side = side_files(path);
  if (!side.wal) lock.reset();
  // Reading the log's index without writing it, the check cannot rebuild it. Another process
  // that has just opened the database rebuilds it; a read in the meantime fails with the index
  // to be recovered, and is made again after the pauses of a busy wait.
  BusyWait wait(open_settings.busy_timeout_ms);
  for (;;) {
    if (check_hook()) check_hook()();
    auto checked = check_database_as_it_stands(open_settings, side, migrations);
    if (checked && cut) return *cut;
    if (checked || checked.error().code != SQLITE_READONLY_RECOVERY || !wait.pause()) return checked;
  }
}

void testing::set_check_hook(std::function<void()> hook) { check_hook() = std::move(hook); }

DbResult<void> run_migrations(Pool& pool, std::span<const Migration> migrations) {
  std::vector<Applied> applied;
  {
    auto lease = pool.acquire();
    if (!lease) return std::move(lease).error();
    Connection& c = lease->conn();
    auto created = c.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
        "    version BIGINT PRIMARY KEY,\n"
        "    description TEXT NOT NULL,\n"
        "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
        "    success BOOLEAN NOT NULL,\n"
        "    checksum BLOB NOT NULL,\n"
        "    execution_time BIGINT NOT NULL\n"
        ")");
    if (!created) return std::move(created).error();
    auto recorded = recorded_migrations(c, migrations);
    if (!recorded) return std::move(recorded).error();
    applied = std::move(*recorded);
  }

  for (const auto& m : migrations) {
    const std::string sum = checksum(m.sql);
    bool recorded = false;
    for (const auto& a : applied) recorded = recorded || a.version == m.version;
    if (recorded) continue;

    const auto start = std::chrono::steady_clock::now();
    {
      auto began = Tx::begin(pool);
      if (!began) return std::move(began).error();
      Tx tx = std::move(*began);
      auto ran = tx->exec(std::string(m.sql));
      if (!ran)
        return migration_error("while executing migration " + std::to_string(m.version) + ": " +
                               ran.error().message);
      tx->forget_statements();  // prepared before the migration's schema
      auto ins = tx->prepare(
          "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
          "VALUES (?1, ?2, TRUE, ?3, -1)");
      if (!ins) return std::move(ins).error();
      ins->bind(1, m.version).bind(2, m.description).bind_blob(3, sum.data(), sum.size());
      auto r = ins->run();
      if (!r) return std::move(r).error();
      auto committed = tx.commit();
      if (!committed) return std::move(committed).error();
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();

    auto lease = pool.acquire();
    if (!lease) return std::move(lease).error();
    auto upd = lease->conn().prepare("UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2");
    if (!upd) return std::move(upd).error();
    upd->bind(1, static_cast<int64_t>(elapsed)).bind(2, m.version);
    auto r = upd->run();
    if (!r) return std::move(r).error();
  }
  return {};
}

}  // namespace fw::outbox
