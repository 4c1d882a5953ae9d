#include "outbox/support/outbox_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

namespace fw::outbox::testing {

bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling interval
  }
  return cond();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fw-outbox-XXXXXX").string();
  const char* p = ::mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::string p = file(name);
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Sha256Digest digest_of(uint8_t b) {
  Sha256Digest d;
  d.fill(b);
  return d;
}

NewRun make_run(int64_t t, std::optional<std::string> tarball) {
  NewRun r;
  r.id = Uuid::new_v7();
  r.host_uuid = Uuid::new_v4();
  r.cluster_role = ClusterRole::Master;
  r.period_start = t - 900;
  r.period_end = t;
  r.status = RunStatus::Enqueued;
  r.script_count = 3;
  r.tarball_path = std::move(tarball);
  if (r.tarball_path) {
    r.tarball_sha256 = digest_of(0xab);
    r.tarball_size_bytes = 10;
  }
  r.created_at = t;
  r.completed_at = t;
  return r;
}

NewMessage make_message(const NewRun& run, const std::string& payload_path, uint64_t size) {
  NewMessage m;
  m.run_id = run.id;
  m.payload_path = payload_path;
  m.payload_sha256 = digest_of(0xab);
  m.payload_size = size;
  m.idempotency_key = run.id.to_string();
  return m;
}

void exec_sql(SqliteOutboxRepo& repo, const std::string& sql) {
  auto lease = repo.pool().acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  auto r = lease->conn().exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

std::optional<int64_t> query_int(SqliteOutboxRepo& repo, const std::string& sql) {
  auto lease = repo.pool().acquire();
  EXPECT_TRUE(lease);
  auto st = lease->conn().prepare(sql);
  EXPECT_TRUE(st) << sql << ": " << st.error().message;
  auto row = st->step();
  EXPECT_TRUE(row) << sql;
  if (!*row || st->column_type(0) == ColumnType::Null) return std::nullopt;
  return st->column_int64(0);
}

std::optional<std::string> query_text(SqliteOutboxRepo& repo, const std::string& sql) {
  auto lease = repo.pool().acquire();
  EXPECT_TRUE(lease);
  auto st = lease->conn().prepare(sql);
  EXPECT_TRUE(st) << sql << ": " << st.error().message;
  auto row = st->step();
  EXPECT_TRUE(row) << sql;
  if (!*row || st->column_type(0) == ColumnType::Null) return std::nullopt;
  return std::string(st->column_text(0));
}

void OutboxTest::SetUp() {
  SqliteRepoOptions opts;
  opts.clock = [c = clock] { return c->load(); };
  auto r = SqliteOutboxRepo::open(dir.file("state.db"), opts);
  ASSERT_TRUE(r) << r.error().to_string();
  repo = *r;
}

Uuid OutboxTest::enqueue(int64_t t, uint64_t size, std::string* payload_out) {
  const std::string payload = dir.write("payload-" + std::to_string(++seq) + ".tar.gz", std::string(size, 'x'));
  if (payload_out) *payload_out = payload;
  NewRun run = make_run(t, payload);
  auto id = repo->insert_run_and_message(run, make_message(run, payload, size));
  EXPECT_TRUE(id) << id.error().to_string();
  return *id;
}

std::string OutboxTest::status_of(const Uuid& id) {
  return query_text(*repo, "SELECT status FROM outbox_messages WHERE id = '" + id.to_string() + "'")
      .value_or("(none)");
}

std::optional<int64_t> OutboxTest::column_int(const Uuid& id, const std::string& column) {
  return query_int(*repo, "SELECT " + column + " FROM outbox_messages WHERE id = '" + id.to_string() + "'");
}

std::optional<std::string> OutboxTest::column_text(const Uuid& id, const std::string& column) {
  return query_text(*repo, "SELECT " + column + " FROM outbox_messages WHERE id = '" + id.to_string() + "'");
}

void OutboxTest::make_dead(const Uuid& id, int64_t at, const std::string& reason) {
  exec_sql(*repo, "UPDATE outbox_messages SET status = 'InFlight', lease_owner = 'maker', lease_expires_at = " +
                      std::to_string(at + 1000) + " WHERE id = '" + id.to_string() + "'");
  const int64_t saved = clock->load();
  clock->store(at);
  auto r = repo->dead_letter(id, "maker", reason);
  clock->store(saved);
  ASSERT_TRUE(r) << r.error().to_string();
}

}  // namespace fw::outbox::testing
