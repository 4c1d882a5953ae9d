#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "config/load.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace fw::config {
namespace {

using test::ScopedEnv;
using test::TempDir;

class ConfigLoad : public ::testing::Test {
 protected:
  ScopedEnv tick_{"QOZ_TICK_INTERVAL_SECS", std::nullopt};
  TempDir dir_;
};

TEST_F(ConfigLoad, ReadFileUnreadableContentIsNotFound) {
  const std::string cases[] = {
      dir_.file("missing.toml"),
      dir_.path(),  // a directory
      dir_.write("latin1.toml", "[builder]\nschema_version = \"caf\xe9\"\n"),
  };
  for (const auto& p : cases) {
    auto r = read_config_file(p);
    ASSERT_FALSE(r.has_value()) << p;
    const auto* nf = r.error().get_if<ConfigError::NotFound>();
    ASSERT_NE(nf, nullptr) << r.error().debug();
    EXPECT_EQ(nf->path, p);
    EXPECT_EQ(r.error().to_string(), "config file not found: " + p);
    EXPECT_EQ(r.error().into_error().chain().size(), 1u);
  }
}

TEST_F(ConfigLoad, ReadFileDoesNotValidate) {
  const std::string p = dir_.write("c.toml", "[scheduler]\nmax_parallel_scripts = 0\n");
  auto r = read_config_file(p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->scheduler.max_parallel_scripts, 0u);
}

TEST_F(ConfigLoad, ParseErrorShowsTheReportTwiceInTheChain) {
  const std::string p = dir_.write("bad.toml", "[logging]\nlevel = \"INFO\"\n");
  auto read = read_config_file(p);
  ASSERT_FALSE(read.has_value());
  const auto* parse = read.error().get_if<ConfigError::Parse>();
  ASSERT_NE(parse, nullptr);
  const std::string report = parse->source.report();
  EXPECT_EQ(read.error().to_string(), "failed to parse " + p + ": " + report);

  auto loaded = load_config(p);
  ASSERT_FALSE(loaded.has_value());
  const auto& chain = loaded.error().chain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "loading " + p);
  EXPECT_EQ(chain[1], "failed to parse " + p + ": " + report);
  EXPECT_EQ(chain[2], report);
  EXPECT_EQ(loaded.error().to_string(), "loading " + p + ": failed to parse " + p + ": " + report +
                                            ": " + report);
}

TEST_F(ConfigLoad, MissingPathsFallBackToDefaultsSilently) {
  const Config defaults;
  auto missing = load_config(dir_.file("nope.toml"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, defaults);

  const std::string link = dir_.file("dangling.toml");
  ASSERT_EQ(::symlink(dir_.file("nowhere").c_str(), link.c_str()), 0);
  auto dangling = load_config(link);
  ASSERT_TRUE(dangling.has_value());
  EXPECT_EQ(*dangling, defaults);

  // A path through a regular file cannot be stat'ed either.
  const std::string file = dir_.write("plain", "");
  auto through = load_config(file + "/config.toml");
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(*through, defaults);
}

TEST_F(ConfigLoad, ExistingButUnreadablePathFailsUnderTheLoadingContext) {
  const std::string cases[] = {
      dir_.path(),
      dir_.write("bin.toml", "\xff\xfe"),
  };
  for (const auto& p : cases) {
    auto r = load_config(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"loading " + p, "config file not found: " + p}));
  }
}

TEST_F(ConfigLoad, ValidationFailureHasNoLoadingContext) {
  const std::string p = dir_.write("v.toml", "[outbox]\ndisk_quota_bytes = 0\n");
  auto r = load_config(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{
                                   "config validation",
                                   "validation failed at outbox.disk_quota_bytes: must be > 0"}));
}

TEST_F(ConfigLoad, DefaultsAreValidatedToo) {
  ScopedEnv tick("QOZ_TICK_INTERVAL_SECS", std::string("700000"));
  auto r = load_config(dir_.file("absent.toml"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"config validation",
                                      "validation failed at scheduler.report_period: must be >= "
                                      "700000s (one daemon tick interval)"}));
}

TEST_F(ConfigLoad, ReadsAndValidatesAFile) {
  const std::string p = dir_.write("ok.toml",
                                   "[sender]\nkind = \"disabled\"\nmax_attempts = 3\n"
                                   "[logging]\nformat = \"json\"\n");
  auto r = load_config(p);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  Config want;
  want.sender.kind = SenderKind::Disabled;
  want.sender.max_attempts = 3;
  want.logging.format = LogFormat::Json;
  EXPECT_EQ(*r, want);
}

TEST_F(ConfigLoad, PathsThatAreNotUtf8AreShownLossily) {
  const std::string p = dir_.path() + "/x\xff.toml";
  auto r = read_config_file(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "config file not found: " + dir_.path() + "/x\xEF\xBF\xBD.toml");
  EXPECT_EQ(r.error().get_if<ConfigError::NotFound>()->path, p);
}

// A file of `size` bytes that reads as a configuration: a comment line padded to the size.
std::string comment_of_size(size_t size) { return "#" + std::string(size - 2, 'x') + "\n"; }

// Writes `content` into the FIFO at `path` from another thread (opening it blocks until the
// reader comes); a reader that stops early is not an error.
std::thread feed_fifo(const std::string& path, std::string content) {
  return std::thread([path, content = std::move(content)] {
    std::ofstream out(path, std::ios::binary);
    out << content;
  });
}

TEST_F(ConfigLoad, FilesBeyondTheBoundAreRefusedBeforeTheyAreRead) {
  const std::string at_bound = dir_.write("at.toml", comment_of_size(kMaxConfigFileBytes));
  ASSERT_TRUE(read_config_file(at_bound).has_value());

  const std::string over = dir_.write("over.toml", comment_of_size(kMaxConfigFileBytes + 1));
  // An endless device has no size to look at: the reading stops at the bound.
  for (const std::string& p : {over, std::string("/dev/zero")}) {
    auto r = read_config_file(p);
    ASSERT_FALSE(r.has_value()) << p;
    const auto* big = r.error().get_if<ConfigError::TooLarge>();
    ASSERT_NE(big, nullptr) << r.error().debug();
    EXPECT_EQ(big->path, p);
    EXPECT_EQ(r.error().to_string(),
              "config file too large: " + p + " (more than " + std::to_string(kMaxConfigFileBytes) + " bytes)");
    EXPECT_EQ(r.error().into_error().chain().size(), 1u);

    auto loaded = load_config(p);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().chain(), (std::vector<std::string>{"loading " + p, r.error().to_string()}));
  }
}

TEST_F(ConfigLoad, AFifoIsReadUpToTheBound) {
  // The feeding thread may be cut off by the reader closing early.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);

  const std::string fifo = dir_.file("cfg.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::thread writer = feed_fifo(fifo, "[sender]\nmax_attempts = 7\n");
    auto r = read_config_file(fifo);
    writer.join();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->sender.max_attempts, 7u);
  }
  {
    std::thread writer = feed_fifo(fifo, comment_of_size(kMaxConfigFileBytes + 1));
    auto r = read_config_file(fifo);
    writer.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().get_if<ConfigError::TooLarge>(), nullptr) << r.error().debug();
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace fw::config
