// Stand-ins for the metrics sink and the outbox repository that record what the collection
// asks of them.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "outbox/repo.hpp"
#include "support/recording_sink.hpp"

namespace fw::test {

using RecordingMetrics = RecordingSink;

// A repository whose enqueue operations are scripted; every other operation fails.
class FakeRepo final : public outbox::OutboxRepo {
 public:
  // Returned as it is by every usage call that fail_usage does not turn into an error.
  outbox::OutboxUsage usage_value;
  // The switches are read on every call, so a test may flip them between calls; fail_insert covers
  // both insert operations, throw_on_enqueue only the combined one.
  bool fail_usage = false;
  bool fail_insert = false;
  bool throw_on_enqueue = false;  // insert_run_and_message throws std::bad_alloc
  std::optional<outbox::FileTrouble> trouble;  // what file_trouble says
  std::atomic<bool> mending{false};             // what file_mending says
  // Every run and message an insert accepted, in call order; a failing or throwing insert appends
  // nothing.
  std::vector<outbox::NewRun> runs;
  std::vector<outbox::NewMessage> messages;
  // Counts every call to an operation that returns a StoreResult, failing ones included;
  // file_trouble and file_mending are not counted.
  int calls = 0;

  // The count is raised before the throw check, so a call that throws std::bad_alloc still counts;
  // each success returns the id Uuid::new_v7 gives.
  outbox::StoreResult<Uuid> insert_run_and_message(const outbox::NewRun& run, const outbox::NewMessage& msg) override {
    ++calls;
    if (throw_on_enqueue) throw std::bad_alloc();
    if (fail_insert) return db_error();
    runs.push_back(run);
    messages.push_back(msg);
    return Uuid::new_v7();
  }
  outbox::StoreResult<void> insert_run(const outbox::NewRun& run) override {
    ++calls;
    if (fail_insert) return db_error();
    runs.push_back(run);
    return {};
  }
  outbox::StoreResult<outbox::OutboxUsage> usage() override {
    ++calls;
    if (fail_usage) return db_error();
    return usage_value;
  }
  // Each operation from here on refuses with the same database error through no(), which does the
  // counting itself.
  outbox::StoreResult<std::optional<outbox::OutboxRow>> claim(std::string_view, Duration) override { return no(); }
  outbox::StoreResult<void> ack(const Uuid&, std::string_view, std::optional<uint64_t>) override { return no(); }
  outbox::StoreResult<void> retry(const Uuid&, std::string_view, std::string_view, int64_t) override { return no(); }
  outbox::StoreResult<void> dead_letter(const Uuid&, std::string_view, std::string_view) override { return no(); }
  outbox::StoreResult<std::vector<outbox::DeadLetterRow>> dl_list(const outbox::DlListFilter&) override { return no(); }
  outbox::StoreResult<std::optional<outbox::DeadLetterRow>> dl_inspect(const Uuid&) override { return no(); }
  outbox::StoreResult<void> dl_replay(const Uuid&) override { return no(); }
  outbox::StoreResult<void> dl_discard(const Uuid&) override { return no(); }
  outbox::StoreResult<void> dl_export(const Uuid&, const std::string&, const std::string&) override { return no(); }
  outbox::StoreResult<void> startup_recovery() override { return no(); }
  outbox::StoreResult<std::optional<int64_t>> last_period_end() override { return no(); }
  outbox::StoreResult<std::optional<int64_t>> last_sent_at() override { return no(); }
  outbox::StoreResult<std::string> dl_delete(const Uuid&) override { return no(); }
  outbox::StoreResult<outbox::ExportSource> dl_export_source(const Uuid&) override { return no(); }
  outbox::StoreResult<outbox::RetentionBatch> retention_batch(const outbox::RetentionBatchArgs&) override {
    return no();
  }
  outbox::StoreResult<bool> over_quota(uint64_t) override { return no(); }
  std::optional<outbox::FileTrouble> file_trouble() const override { return trouble; }
  // mending is atomic, so a test may set it from another thread while this is read.
  bool file_mending() const override { return mending; }
  outbox::StoreResult<std::vector<std::string>> referenced_among(const std::vector<std::string>&) override {
    return no();
  }

 private:
  static outbox::OutboxStoreError db_error() { return outbox::OutboxStoreError(outbox::DbError{"disk I/O error", 10}); }
  // Raises calls so that each refused operation counts once, just like the scripted ones.
  outbox::OutboxStoreError no() {
    ++calls;
    return db_error();
  }
};

}  // namespace fw::test
