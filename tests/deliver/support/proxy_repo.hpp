// A repository that passes every call to a real one, except where a test hooks a delivery
// operation to fail, stall or count.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "outbox/repo.hpp"

namespace fw::deliver::testing {

// Delegates every OutboxRepo call to inner_; only claim, ack, retry and dead_letter consult a hook
// first, and a hook's non-empty result is returned without reaching inner_.
class ProxyRepo final : public outbox::OutboxRepo {
 public:
  // A returned StoreResult replaces the call whether it holds a value or an error, so a hook can
  // fake success as well as failure.
  template <class T>
  using Hook = std::function<std::optional<outbox::StoreResult<T>>()>;  // nullopt: pass through

  explicit ProxyRepo(std::shared_ptr<outbox::OutboxRepo> inner) : inner_(std::move(inner)) {}

  // Hooks run before the call; a value they return replaces the call.
  Hook<std::optional<outbox::OutboxRow>> on_claim;
  // An empty std::function means no hook. A hook runs synchronously on the calling thread, so one
  // that blocks stalls that operation, and one that counts sees every call.
  Hook<void> on_ack, on_retry, on_dead_letter;
  // Counts every claim call, including those a hook answers.
  std::atomic<int> claims{0};

  // A Database error as the store reports it.
  static outbox::OutboxStoreError db_error(const char* text);

  // This and the following overrides without hooks forward their arguments unchanged and return
  // inner_'s result.
  outbox::StoreResult<Uuid> insert_run_and_message(const outbox::NewRun& r, const outbox::NewMessage& m) override {
    return inner_->insert_run_and_message(r, m);
  }
  outbox::StoreResult<void> insert_run(const outbox::NewRun& r) override { return inner_->insert_run(r); }
  outbox::StoreResult<outbox::OutboxUsage> usage() override { return inner_->usage(); }
  // claims is incremented before the hook runs, so a claim that a hook fails or stalls is still
  // counted.
  outbox::StoreResult<std::optional<outbox::OutboxRow>> claim(std::string_view owner, Duration lease) override {
    ++claims;
    if (on_claim)
      if (auto r = on_claim()) return *r;
    return inner_->claim(owner, lease);
  }
  // The hook gets no arguments; it cannot see the id, owner or rid, only decide whether this call
  // reaches inner_.
  outbox::StoreResult<void> ack(const Uuid& id, std::string_view owner, std::optional<uint64_t> rid) override {
    if (on_ack)
      if (auto r = on_ack()) return *r;
    return inner_->ack(id, owner, rid);
  }
  outbox::StoreResult<void> retry(const Uuid& id, std::string_view owner, std::string_view e, int64_t at) override {
    if (on_retry)
      if (auto r = on_retry()) return *r;
    return inner_->retry(id, owner, e, at);
  }
  outbox::StoreResult<void> dead_letter(const Uuid& id, std::string_view owner, std::string_view reason) override {
    if (on_dead_letter)
      if (auto r = on_dead_letter()) return *r;
    return inner_->dead_letter(id, owner, reason);
  }
  outbox::StoreResult<std::vector<outbox::DeadLetterRow>> dl_list(const outbox::DlListFilter& f) override {
    return inner_->dl_list(f);
  }
  outbox::StoreResult<std::optional<outbox::DeadLetterRow>> dl_inspect(const Uuid& id) override {
    return inner_->dl_inspect(id);
  }
  outbox::StoreResult<void> dl_replay(const Uuid& id) override { return inner_->dl_replay(id); }
  outbox::StoreResult<void> dl_discard(const Uuid& id) override { return inner_->dl_discard(id); }
  outbox::StoreResult<void> dl_export(const Uuid& id, const std::string& dir, const std::string& dst) override {
    return inner_->dl_export(id, dir, dst);
  }
  outbox::StoreResult<void> startup_recovery() override { return inner_->startup_recovery(); }
  outbox::StoreResult<std::optional<int64_t>> last_period_end() override { return inner_->last_period_end(); }
  outbox::StoreResult<std::optional<int64_t>> last_sent_at() override { return inner_->last_sent_at(); }
  outbox::StoreResult<std::string> dl_delete(const Uuid& id) override { return inner_->dl_delete(id); }
  outbox::StoreResult<outbox::ExportSource> dl_export_source(const Uuid& id) override {
    return inner_->dl_export_source(id);
  }
  outbox::StoreResult<outbox::RetentionBatch> retention_batch(const outbox::RetentionBatchArgs& a) override {
    return inner_->retention_batch(a);
  }
  outbox::StoreResult<bool> over_quota(uint64_t q) override { return inner_->over_quota(q); }
  outbox::StoreResult<std::vector<std::string>> referenced_among(const std::vector<std::string>& ids) override {
    return inner_->referenced_among(ids);
  }

 private:
  // Shared ownership keeps the real repo alive for as long as the proxy.
  std::shared_ptr<outbox::OutboxRepo> inner_;
};

// Wraps a DbError carrying the given text in an OutboxStoreError, for hooks that simulate a
// database failure.
inline outbox::OutboxStoreError ProxyRepo::db_error(const char* text) {
  return outbox::OutboxStoreError(outbox::DbError{text, 5});
}

}  // namespace fw::deliver::testing
