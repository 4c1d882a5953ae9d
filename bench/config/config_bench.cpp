// Reading and validating the example configuration: the whole start-up cost of configuration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/load.hpp"

namespace {

const std::string kExample = std::string(FW_SOURCE_DIR) + "/examples/ferrowick.toml";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parsing the text and validating the record.
void BM_ParseAndValidateExample(benchmark::State& state) {
  const std::string text = slurp(kExample);
  for (auto _ : state) {
    auto cfg = fw::config::parse_config_text(text);
    if (!cfg) {
      state.SkipWithError("example does not parse");
      break;
    }
    auto ok = fw::config::validate(*cfg);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndValidateExample);

// The daemon's loading step on the example file: stat, read, parse, validate.
void BM_LoadExample(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = fw::config::load_config(kExample);
    if (!cfg) {
      state.SkipWithError("example does not load");
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadExample);

// A refused value deep in the file: building the error and its report.
void BM_ParseErrorReport(benchmark::State& state) {
  std::string text = slurp(kExample);
  text += "\n[zzz]\n";
  for (auto _ : state) {
    auto cfg = fw::config::parse_config_text(text);
    if (cfg) {
      state.SkipWithError("expected an error");
      break;
    }
    auto report = cfg.error().report();
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_ParseErrorReport);

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("QOZ_TICK_INTERVAL_SECS");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
