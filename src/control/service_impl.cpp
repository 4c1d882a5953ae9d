/*
 * Implements the operator verbs on top of the outbox store. Each verb calls the store through
 * `outbox_.call` and turns a store error into an OperatorError with `from_store`. Blocking file
 * work (reading an archive's manifest, preparing and copying an export, stat of the result) runs
 * on the file pool through `on_files`. `on_files` wraps the job's own result in a second Result,
 * which carries an exception as an Internal error. `dl_export` must run its steps in order: check
 * the target, find the source, copy, then read the size.
 */
#include "control/service_impl.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "common/blocking.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "control/archive_manifest.hpp"
#include "outbox/export_copy.hpp"

namespace fw::control {

namespace asio = boost::asio;

namespace {

// NotFound becomes the plain not-found answer; every other store error is passed on as an outbox
// error with the store's own text.
OperatorError from_store(const outbox::OutboxStoreError& e) {
  if (e.is<outbox::OutboxStoreError::NotFound>()) return OperatorError::not_found();
  return OperatorError::outbox(e.to_string());
}

// Example: 0 gives kDefaultDlListLimit, a value above kMaxDlListLimit is lowered to it, and 25
// (when within the maximum) stays 25.
uint32_t effective_limit(uint32_t asked) {
  if (asked == 0) return kDefaultDlListLimit;
  return std::min(asked, kMaxDlListLimit);
}

DlSummary summary_of(const outbox::DeadLetterRow& row) {
  DlSummary s;
  s.id = row.id;
  s.run_id = row.run_id;
  s.reason = row.reason;
  s.dead_lettered_at = row.dead_lettered_at;
  s.attempts = row.attempts;
  s.payload_size = row.payload_size;
  // A missing last_error stays missing; a present one is cut to kLastErrorListBytes so that list
  // replies stay small.
  if (row.last_error) s.last_error = shorten_last_error(*row.last_error);
  return s;
}

// Runs blocking file work on the file pool; an exception escaping it becomes an Internal error.
template <class F>
asio::awaitable<Result<std::invoke_result_t<F>, OperatorError>> on_files(F job) {
  std::exception_ptr failure;
  try {
    // The job's result, which may itself be an error Result, is nested inside the outer one, so
    // callers check twice: first the outer level for an exception, then the inner level for the
    // job's result.
    co_return co_await run_blocking(BlockingPool::Files, std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return OperatorError::internal(exception_text(failure));
}

}  // namespace

std::string shorten_last_error(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  // Back off to the start of the character that the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

OperatorServiceImpl::OperatorServiceImpl(std::string exports_dir, outbox::AsyncOutbox outbox, HealthState health,
                                         std::shared_ptr<const StatusBoard> board, Uuid host_uuid, int64_t started_at,
                                         std::string version, const Clock& clock)
    : exports_dir_(std::move(exports_dir)),
      outbox_(std::move(outbox)),
      health_(std::move(health)),
      board_(std::move(board)),
      version_(std::move(version)),
      host_uuid_(host_uuid),
      started_at_(started_at),
      clock_(&clock) {}

asio::awaitable<OpResult> OperatorServiceImpl::status() {
  // A store error ends status before the board or the clock are read, so no partial status is ever
  // returned.
  auto usage = co_await outbox_.call(&outbox::OutboxRepo::usage);
  if (!usage) co_return from_store(usage.error());
  const SchedulerStatus::Snapshot tick = board_->scheduler.snapshot();
  const int64_t now = clock_->unix_secs();

  StatusResult r;
  r.daemon.version = version_;
  r.daemon.host_uuid = host_uuid_;
  r.daemon.cluster_role = tick.cluster_role.value_or("unknown");
  // A clock at or behind the start time gives an uptime of 0 instead of a wrapped unsigned value;
  // for example, now 100 and started_at_ 150 give 0.
  r.daemon.uptime_seconds = now > started_at_ ? static_cast<uint64_t>(now - started_at_) : 0;
  r.daemon.health_state = std::string(health_.text());
  r.outbox = *usage;
  r.sender.last_successful_send_seconds = board_->last_send.get();
  r.scheduler.last_run_at = tick.last_run_at;
  r.scheduler.next_run_at = tick.next_run_at;
  r.scheduler.last_outcome = tick.last_outcome;
  co_return ResultValue(std::move(r));
}

asio::awaitable<OpResult> OperatorServiceImpl::dl_list(DlListArgs args) {
  const uint32_t limit = effective_limit(args.limit);
  outbox::DlListFilter filter;
  filter.limit = limit;
  filter.after_id = args.after_id;
  auto rows = co_await outbox_.call(&outbox::OutboxRepo::dl_list, std::move(filter));
  if (!rows) co_return from_store(rows.error());
  DlListResult r;
  r.rows.reserve(rows->size());
  for (const auto& row : *rows) r.rows.push_back(summary_of(row));
  // A page holding exactly `limit` rows reports has_more even when no further row exists; the next
  // page then comes back empty.
  r.has_more = r.rows.size() == limit;
  co_return ResultValue(std::move(r));
}

asio::awaitable<OpResult> OperatorServiceImpl::dl_inspect(Uuid id) {
  auto found = co_await outbox_.call(&outbox::OutboxRepo::dl_inspect, id);
  if (!found) co_return from_store(found.error());
  // The lookup succeeded but found no row.
  if (!*found) co_return OperatorError::not_found();
  const outbox::DeadLetterRow& row = **found;

  // The path and size are copied into the job, so it holds no reference into `found` while it runs
  // on a file worker.
  auto read_manifest = [path = row.payload_path, size = row.payload_size] {
    return manifest_from_archive_file(path, size);
  };
  auto manifest = co_await on_files(std::move(read_manifest));

  DlInspectResult r;
  r.id = row.id;
  r.run_id = row.run_id;
  r.payload_path = row.payload_path;
  r.payload_sha256 = outbox::hex_sha256(row.payload_sha256);
  r.payload_size = row.payload_size;
  r.attempts = row.attempts;
  r.reason = row.reason;
  r.dead_lettered_at = row.dead_lettered_at;
  r.last_error = row.last_error;
  if (manifest) r.manifest = std::move(*manifest);  // an unreadable archive only loses the manifest
  co_return ResultValue(std::move(r));
}

asio::awaitable<OpResult> OperatorServiceImpl::dl_replay(Uuid id) {
  auto done = co_await outbox_.call(&outbox::OutboxRepo::dl_replay, id);
  if (!done) co_return from_store(done.error());
  co_return ResultValue(DlMutationResult{true});
}

asio::awaitable<OpResult> OperatorServiceImpl::dl_discard(Uuid id) {
  auto deleted = co_await outbox_.call(&outbox::OutboxRepo::dl_delete, id);
  // A NotFound from the delete counts as success, so discarding twice answers the same both times;
  // any other store error is returned.
  if (!deleted) {
    if (!deleted.error().is<outbox::OutboxStoreError::NotFound>()) co_return from_store(deleted.error());
    co_return ResultValue(DlMutationResult{true});
  }
  // The delete returns the archive path; an empty path skips the removal. The removal's outcome
  // does not change the reply.
  if (!deleted->empty()) {
    std::vector<std::string> archive{std::move(*deleted)};
    co_await outbox::remove_archives_on_files(archive);
  }
  co_return ResultValue(DlMutationResult{true});
}

asio::awaitable<OpResult> OperatorServiceImpl::dl_export(Uuid id, std::string dst) {
  // The check runs on a file worker because prepare_export_target makes blocking file-system
  // calls, including creating directories.
  auto prepare = [dir = exports_dir_, dst] { return prepare_export_target(dir, dst); };
  auto prepared = co_await on_files(std::move(prepare));
  if (!prepared) co_return prepared.error();
  if (!*prepared) co_return prepared->error();
  const std::string target = std::move(*prepared).value();

  // Another export that took the name after the check above: the copy replaced nothing.
  auto refused = [&target](const outbox::OutboxStoreError& e) -> OperatorError {
    const auto* io = e.get_if<outbox::OutboxStoreError::ExportIo>();
    if (io && io->destination_exists) return destination_exists(target);
    return from_store(e);
  };
  auto source = co_await outbox_.call(&outbox::OutboxRepo::dl_export_source, id);
  if (!source) co_return refused(source.error());
  // The copy runs on a file worker, so that a large archive holds up no store call.
  auto copy = [source = std::move(*source), dir = exports_dir_, dst]() -> outbox::StoreResult<void> {
    auto copied = outbox::export_copy(source.path, source.size, dir, dst);
    if (!copied) return outbox::OutboxStoreError(std::move(copied).error());
    return {};
  };
  auto copied = co_await on_files(std::move(copy));
  if (!copied) co_return copied.error();
  // Any store error from the copy, including an existing destination, goes through `refused`.
  if (!*copied) co_return refused(copied->error());

  auto size_of = [target]() -> Result<uint64_t, int> {
    struct stat st {};
    // The size is read from the exported target after the copy, not taken from the store's record;
    // a stat failure returns its errno and becomes an Internal error below.
    if (::stat(target.c_str(), &st) != 0) return errno;
    return static_cast<uint64_t>(st.st_size);
  };
  auto size = co_await on_files(std::move(size_of));
  if (!size) co_return size.error();
  if (!*size) co_return OperatorError::internal("stat exported file: " + os_error_text(size->error()));
  co_return ResultValue(DlExportResult{size->value()});
}

}  // namespace fw::control
