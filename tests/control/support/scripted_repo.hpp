// An outbox repository whose dead-letter operations and usage answer what the test sets, and
// that records the dl_list filter it was given. Every other operation fails.
#pragma once

#include <mutex>
#include <optional>

#include "outbox/repo.hpp"

namespace fw::control::testing {

// Test double for the outbox store. Usage and the dead-letter operations return scripted data or
// the `fail` error. The message-processing and retention operations return a "not scripted"
// DbError whether or not `fail` is set.
class ScriptedRepo final : public outbox::OutboxRepo {
 public:
  using Err = outbox::OutboxStoreError;
  // When set, every operation fails with it.
  std::optional<Err> fail;
  // dl_list returns these rows whatever filter it is given; the filter is only recorded.
  std::vector<outbox::DeadLetterRow> rows;

  // Empty until dl_list is first called; each later call overwrites it, so it holds the most
  // recent filter.
  std::optional<outbox::DlListFilter> last_filter() const {
    std::lock_guard lock(mu_);
    return filter_;
  }

  outbox::StoreResult<outbox::OutboxUsage> usage() override {
    if (fail) return *fail;
    return outbox::OutboxUsage{};
  }
  outbox::StoreResult<std::vector<outbox::DeadLetterRow>> dl_list(const outbox::DlListFilter& f) override {
    {
      std::lock_guard lock(mu_);
      // The filter is stored before the failure check, so a failing dl_list still records what it
      // was asked for.
      filter_ = f;
    }
    if (fail) return *fail;
    return rows;
  }
  // On success no row is found, for any id.
  outbox::StoreResult<std::optional<outbox::DeadLetterRow>> dl_inspect(const Uuid&) override {
    if (fail) return *fail;
    return std::optional<outbox::DeadLetterRow>();
  }
  outbox::StoreResult<void> dl_replay(const Uuid&) override { return result(); }
  outbox::StoreResult<void> dl_discard(const Uuid&) override { return result(); }
  outbox::StoreResult<void> dl_export(const Uuid&, const std::string&, const std::string&) override { return result(); }
  // Without a failure: an archive path that names no file.
  outbox::StoreResult<std::string> dl_delete(const Uuid&) override {
    if (fail) return *fail;
    return std::string();
  }
  outbox::StoreResult<outbox::ExportSource> dl_export_source(const Uuid&) override {
    if (fail) return *fail;
    return outbox::ExportSource{};
  }

  // These ignore `fail`; a call here means the code under test reached an operation the test did
  // not script.
  outbox::StoreResult<Uuid> insert_run_and_message(const outbox::NewRun&, const outbox::NewMessage&) override {
    return unused();
  }
  outbox::StoreResult<void> insert_run(const outbox::NewRun&) override { return unused(); }
  outbox::StoreResult<std::optional<outbox::OutboxRow>> claim(std::string_view, Duration) override { return unused(); }
  outbox::StoreResult<void> ack(const Uuid&, std::string_view, std::optional<uint64_t>) override { return unused(); }
  outbox::StoreResult<void> retry(const Uuid&, std::string_view, std::string_view, int64_t) override { return unused(); }
  outbox::StoreResult<void> dead_letter(const Uuid&, std::string_view, std::string_view) override { return unused(); }
  outbox::StoreResult<void> startup_recovery() override { return unused(); }
  outbox::StoreResult<std::optional<int64_t>> last_period_end() override { return unused(); }
  outbox::StoreResult<std::optional<int64_t>> last_sent_at() override { return unused(); }
  outbox::StoreResult<outbox::RetentionBatch> retention_batch(const outbox::RetentionBatchArgs&) override {
    return unused();
  }
  outbox::StoreResult<bool> over_quota(uint64_t) override { return unused(); }
  outbox::StoreResult<std::vector<std::string>> referenced_among(const std::vector<std::string>&) override {
    return unused();
  }

 private:
  // Shared by replay, discard and export: an empty success, or the scripted failure.
  outbox::StoreResult<void> result() {
    if (fail) return *fail;
    return {};
  }
  // A fresh error per call, with the message "not scripted" so it can be told apart from a
  // scripted `fail`.
  static Err unused() { return Err(outbox::DbError{"not scripted", 0}); }
  // Mutable so the const last_filter() can lock it; it guards filter_.
  mutable std::mutex mu_;
  std::optional<outbox::DlListFilter> filter_;
};

}  // namespace fw::control::testing
