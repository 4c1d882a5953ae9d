/*
 * Checks the /proc readers behind the process gauges: three parsers fed literal file contents,
 * then refresh_process_metrics pointed at a temporary directory laid out like a proc entry, then
 * the same call on the running process. Malformed input gives nullopt, and a refresh applies a
 * file's values only when it parses, so one failing file never resets gauges fed by another.
 * Values are read back through a full encode.
 */
#include "metrics/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics.hpp"
#include "metrics/support/harness.hpp"
#include "support/files.hpp"

namespace fw::metrics {
namespace {

namespace fs = std::filesystem;
using testing::host_uuid;
using testing::samples;

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Maps each series name, labels included, to its sample value text.
std::map<std::string, std::string> scrape_values(const Metrics& m) {
  std::string s;
  m.encode(s);
  return samples(s);
}

// The soft limit is the first value after "Max open files"; "unlimited" maps to the int64 maximum,
// while another resource's line, a non-numeric limit, a line without values or empty text give
// nullopt.
TEST(ProcessParse, MaxOpenFilesTakesTheSoftLimit) {
  const char* header = "Limit                     Soft Limit           Hard Limit           Units     \n";
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {std::string(header) +
           "Max cpu time              unlimited            unlimited            seconds   \n"
           "Max open files            1024                 524288               files     \n",
       1024},
      {std::string(header) + "Max open files            unlimited            unlimited            files     \n",
       kI64Max},
      {"Max open files 18446744073709551614 1 files\n", kI64Max},  // clamps above the signed range
      {std::string(header) + "Max processes             63459                63459                processes \n",
       std::nullopt},
      {"Max open files            lots                 524288               files     \n", std::nullopt},
      {"Max open files\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_max_open_files(c.text), c.want) << c.text;
}

// Worked: utime 250 plus stime 150 gives 400 ticks. The second name "a) b (c" contains ") ", so
// fields count from the last closing parenthesis, giving 7 + 8 = 15; text ending before stime or
// holding a non-number there gives nullopt.
TEST(ProcessParse, StatTakesUserAndSystemTicksAfterTheCommandName) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"1234 (ferrowick) S 1 1234 1234 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 4 0 1000 12345 678\n", 400},
      // A command name holding spaces and a closing parenthesis.
      {"77 (a) b (c) R 1 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 5 6 7\n", 15},
      {"77 (short) R 1 1 1 0 -1 0 0 0 0 0 7\n", std::nullopt},
      {"77 (x) R 1 1 1 0 -1 0 0 0 0 0 seven 8 0 0\n", std::nullopt},
      {"no parenthesis at all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stat_cpu_ticks(c.text), c.want) << c.text;
}

TEST(ProcessParse, StatmTakesSizeAndResidentPages) {
  // Only the first two fields matter, total and resident pages; fewer than two or a non-number
  // gives nullopt.
  EXPECT_EQ(parse_statm("2000 300 100 10 0 500 0\n"), (std::pair<uint64_t, uint64_t>{2000, 300}));
  EXPECT_EQ(parse_statm("2000\n"), std::nullopt);
  EXPECT_EQ(parse_statm("x 1\n"), std::nullopt);
}

class FakeProc : public ::testing::Test {
 protected:
  // Each call replaces the whole file, as ofstream truncates by default.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(FakeProc, AFailedStepLeavesItsGaugesAndTheOthersAreRefreshed) {
  long hz = sysconf(_SC_CLK_TCK);
  long page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(hz, 0);
  Metrics m(host_uuid());

  // No statm yet: memory stays at 0, CPU is refreshed.
  write("stat", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(3 * hz) + " " + std::to_string(2 * hz) +
                    " 0 0 20 0 1 0 5 6 7\n");
  fs::create_directory(dir_ / "fd");
  refresh_process_metrics(m, dir_.string());
  auto v = scrape_values(m);
  EXPECT_EQ(v.at("ferrowick_process_cpu_seconds_total"), "5");
  EXPECT_EQ(v.at("ferrowick_process_resident_memory_bytes"), "0");
  EXPECT_EQ(v.at("ferrowick_process_virtual_memory_bytes"), "0");

  write("statm", "1000 200 3 4 0 5 0\n");
  refresh_process_metrics(m, dir_.string());
  v = scrape_values(m);
  // statm counts pages, so bytes are pages times the page size.
  EXPECT_EQ(v.at("ferrowick_process_virtual_memory_bytes"), std::to_string(1000 * page));
  EXPECT_EQ(v.at("ferrowick_process_resident_memory_bytes"), std::to_string(200 * page));

  // statm and stat become unreadable or garbled: the previous values stay.
  fs::remove(dir_ / "statm");
  write("stat", "garbage");
  refresh_process_metrics(m, dir_.string());
  v = scrape_values(m);
  EXPECT_EQ(v.at("ferrowick_process_cpu_seconds_total"), "5");
  EXPECT_EQ(v.at("ferrowick_process_virtual_memory_bytes"), std::to_string(1000 * page));
  EXPECT_EQ(v.at("ferrowick_process_resident_memory_bytes"), std::to_string(200 * page));
}

TEST_F(FakeProc, AMissingProcEntryChangesNothing) {
  Metrics m(host_uuid());
  m.set_process_open_fds(42);
  // A directory that does not exist leaves the preset 42 and the initial 0 untouched, and
  // read_max_open_files returns 0.
  refresh_process_metrics(m, (dir_ / "absent").string());
  auto v = scrape_values(m);
  EXPECT_EQ(v.at("ferrowick_process_open_fds"), "42");
  EXPECT_EQ(v.at("ferrowick_process_cpu_seconds_total"), "0");
  EXPECT_EQ(read_max_open_files((dir_ / "absent").string()), 0);
}

TEST(ProcessSelf, OpenDescriptorsFollowTheProcess) {
  Metrics m(host_uuid());
  refresh_process_metrics(m);
  int64_t before = std::stoll(scrape_values(m).at("ferrowick_process_open_fds"));
  EXPECT_GT(before, 0);

  std::vector<int> extra;
  // Sixteen new descriptors must raise the count by exactly 16, so nothing else may open or close
  // descriptors between the two refreshes; they close only after the second one.
  for (int i = 0; i < 16; ++i) extra.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  refresh_process_metrics(m);
  int64_t after = std::stoll(scrape_values(m).at("ferrowick_process_open_fds"));
  for (int fd : extra) ::close(fd);
  EXPECT_EQ(after - before, 16);

  auto v = scrape_values(m);
  EXPECT_GT(std::stoll(v.at("ferrowick_process_resident_memory_bytes")), 0);
  EXPECT_GE(std::stoll(v.at("ferrowick_process_virtual_memory_bytes")),
            std::stoll(v.at("ferrowick_process_resident_memory_bytes")));
}

}  // namespace
}  // namespace fw::metrics
