// Cost of log events (disabled and enabled) and throughput of the JSON reader against
// nlohmann::json::parse on the same 1 MiB document.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/log.hpp"

namespace {

// The descriptor is opened on the first call only, held in a function-local static, and shared by
// every later install, so repeated benchmark setup opens no further files.
int dev_null() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Resetting first lets init_logging run again for each benchmark; NO_COLOR is set before
// init_logging so it is already in the environment when logging is configured, and a failed init
// aborts instead of measuring an unconfigured logger.
void install(fw::log::Format f, fw::log::Level l) {
  fw::log::testing::reset();
  ::setenv("NO_COLOR", "1", 1);
  fw::log::Options o;
  o.fd = dev_null();
  if (!fw::log::init_logging(f, l, o)) std::abort();
}

void BM_DisabledDebugEvent(benchmark::State& state) {
  // The level is Info and the event is Debug, so this measures a filtered-out event, including
  // building its two field arguments.
  install(fw::log::Format::Text, fw::log::Level::Info);
  int64_t i = 0;
  for (auto _ : state) {
    FW_DEBUG("ferrowick.sender", "claimed message", {"attempt", i}, {"run_id", "0190c5f2-7d1e-7b6a-9a5e-1f2d3c4b5a69"});
    ++i;
    // ClobberMemory acts as a compiler memory barrier, so the loop cannot be folded away around
    // the discarded event.
    benchmark::ClobberMemory();
  }
  fw::log::testing::reset();
}
BENCHMARK(BM_DisabledDebugEvent);

// Shared by the text and JSON variants: at Info level every Info event passes the filter and is
// formatted and written to /dev/null, with the counter changing the size_bytes field on each line.
void enabled_line(benchmark::State& state, fw::log::Format f) {
  install(f, fw::log::Level::Info);
  int64_t i = 0;
  for (auto _ : state) {
    FW_INFO("ferrowick.phase", nullptr, {"phase", "collect_end"}, {"run_id", "0190c5f2-7d1e-7b6a-9a5e-1f2d3c4b5a69"},
            {"size_bytes", i}, {"path", "/var/lib/ferrowick/spool/0190c5f2.tar.gz"});
    ++i;
  }
  fw::log::testing::reset();
}
void BM_EnabledTextLine(benchmark::State& state) { enabled_line(state, fw::log::Format::Text); }
void BM_EnabledJsonLine(benchmark::State& state) { enabled_line(state, fw::log::Format::Json); }
BENCHMARK(BM_EnabledTextLine);
BENCHMARK(BM_EnabledJsonLine);

// About 1 MiB of report-like JSON: objects with strings, integers, floats, booleans, nulls,
// nested arrays and some escapes and non-ASCII text.
const std::string& document() {
  // Built once by an immediately invoked lambda; objects are appended until the string reaches at
  // least 1 << 20 = 1,048,576 bytes, so the final document is slightly over 1 MiB once the closing
  // brackets are added.
  static const std::string doc = [] {
    std::string s = "{\"plugins\":[";
    for (int i = 0; s.size() < (1u << 20); ++i) {
      if (i) s += ',';
      // Example: i = 4 gives name plugin_4, exit_code 1 (4 % 3), duration 4.125 and ok false (4 %
      // 2 is 0).
      s += "{\"name\":\"plugin_" + std::to_string(i) + "\",\"exit_code\":" + std::to_string(i % 3) +
           ",\"duration\":" + std::to_string(i) + ".125,\"ok\":" + (i % 2 ? "true" : "false") +
           ",\"note\":null,\"path\":\"\\/usr\\/share\\/qoz\\tscripts\\u00e9 caf\xC3\xA9\","
           "\"samples\":[1,2,3,-4,5.5e3,18446744073709551615],\"tags\":{\"a\":\"x\",\"b\":[]}}";
    }
    s += "]}";
    return s;
  }();
  return doc;
}

void BM_ReaderParse1MiB(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto r = fw::json::parse(doc);
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  // Iterations times document size lets the library report bytes per second, so all three parsers
  // are compared on one scale.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ReaderParse1MiB)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse1MiB(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_NlohmannParse1MiB)->Unit(benchmark::kMillisecond);

void BM_NlohmannOrderedParse1MiB(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // ordered_json keeps object keys in insertion order, so this variant measures that extra
    // bookkeeping against plain json.
    auto j = nlohmann::ordered_json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_NlohmannOrderedParse1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
