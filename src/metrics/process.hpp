// The process's own figures from /proc: the descriptor limit read once at start, and the four
// gauges (CPU seconds, open descriptors, resident and virtual memory) refreshed on each scrape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fw::metrics {

class Metrics;

// The soft limit of the "Max open files" row of a limits file; "unlimited" gives the largest
// signed 64-bit value. nullopt when the row is missing or unreadable.
std::optional<int64_t> parse_max_open_files(std::string_view limits);
// utime + stime (fields 14 and 15, in clock ticks) of a stat line.
std::optional<uint64_t> parse_stat_cpu_ticks(std::string_view stat);
// The first two fields of statm: total program size and resident set size, in pages.
std::optional<std::pair<uint64_t, uint64_t>> parse_statm(std::string_view statm);

// The soft descriptor limit of the process whose /proc entry is `proc_self`; 0 on any failure.
int64_t read_max_open_files(const std::string& proc_self = "/proc/self");

// Brings the four refreshed process gauges up to date from `proc_self`. A step that fails logs
// a warning under "ferrowick.exporter.process" and leaves its gauges as they were.
void refresh_process_metrics(Metrics& metrics, const std::string& proc_self = "/proc/self");

}  // namespace fw::metrics
