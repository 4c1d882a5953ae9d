/*
 * Maps each label enumeration to its exposition text by indexing a static table with the
 * enumerator's numeric value. Each table must list its texts in the enumerators' declaration
 * order. A value past the end of a table gives an empty view instead of reading outside it.
 */
#include "metrics/sink.hpp"

namespace fw::metrics {

namespace {
// N is deduced from the table, so the bound check follows the table's length.
template <size_t N, class E>
std::string_view pick(const std::string_view (&texts)[N], E v) {
  auto i = static_cast<size_t>(v);
  // Out-of-range values, such as an enum built by a cast, yield an empty view.
  return i < N ? texts[i] : std::string_view{};
}
}  // namespace

std::string_view to_text(EnqueueOutcome v) {
  static constexpr std::string_view t[] = {"ok", "rejected_by_quota", "duplicate_run_id"};
  return pick(t, v);
}
std::string_view to_text(RetryClass v) {
  static constexpr std::string_view t[] = {"http_retry", "network_error", "timeout", "lease_expiring"};
  return pick(t, v);
}
std::string_view to_text(VacuumKind v) {
  static constexpr std::string_view t[] = {"acked", "dead", "ferrowick_runs", "evicted_by_quota", "orphan_spool"};
  return pick(t, v);
}
std::string_view to_text(Persistent4xxStatus v) {
  // The status codes are kept as text, and every other 4xx answer is counted as "other".
  static constexpr std::string_view t[] = {"401", "403", "404", "409", "other"};
  return pick(t, v);
}
std::string_view to_text(TickResult v) {
  static constexpr std::string_view t[] = {"fired", "skipped_period", "skipped_quota", "no_plugins",
                                           "error", "deferred", "skipped_low_disk"};
  return pick(t, v);
}
std::string_view to_text(MessageStatus v) {
  // Unlike the other tables, these texts keep the enumerators' capitalised spelling, as do the run
  // statuses below.
  static constexpr std::string_view t[] = {"Pending", "InFlight", "Acked", "DeadLetter"};
  return pick(t, v);
}
std::string_view to_text(RunStatus v) {
  static constexpr std::string_view t[] = {"Enqueued", "Failed", "EnqueueingReady", "SkippedByQuota"};
  return pick(t, v);
}
std::string_view to_text(PluginStatus v) {
  static constexpr std::string_view t[] = {"ok", "failed_run", "timeout", "killed"};
  return pick(t, v);
}

}  // namespace fw::metrics
