// `ferrowick run --once` as an operator runs it: exit status and the error line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string err;
};

Outcome run_binary(const std::vector<std::string>& args) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = {"QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b", "NO_COLOR=1",
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {FW_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  Outcome o;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    o.err.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

std::string last_line(const std::string& s) {
  std::string t = s;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

class RunOnceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fw-once-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    stdfs::create_directories(dir_ + "/scripts");
    std::ofstream(dir_ + "/scripts/a.py") << "#!/bin/sh\necho '{}' > \"$1/a.json\"\n";
    stdfs::permissions(dir_ + "/scripts/a.py", stdfs::perms(0755));
    write_config("");
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  void write_config(const std::string& outbox_extra) {
    std::ofstream(dir_ + "/config.toml") << "[builder]\npreliminary_dir = \"" << dir_ << "/work/prelim\"\n"
                                         << "final_dir = \"" << dir_ << "/work/final\"\n"
                                         << "[outbox]\nspool_dir = \"" << dir_ << "/spool/\"\n"
                                         << outbox_extra << "[plugins]\nscripts_dir = \"" << dir_ << "/scripts\"\n"
                                         << "python_bin = \"/bin/sh\"\n"
                                         << "[metrics]\nenabled = false\n[logging]\nformat = \"text\"\n";
  }
  Outcome once() { return run_binary({"--config", dir_ + "/config.toml", "run", "--once"}); }

  std::string dir_;
};

TEST_F(RunOnceCommand, BuildsAndExitsZero) {
  Outcome o = once();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("run --once: built tarball"), std::string::npos) << o.err;
  size_t archives = 0;
  for (const auto& e : stdfs::directory_iterator(dir_ + "/spool"))
    archives += e.path().extension() == ".gz" ? 1 : 0;
  EXPECT_EQ(archives, 1u);
}

TEST_F(RunOnceCommand, ExhaustedQuotaExitsOneWithOneLine) {
  ASSERT_EQ(once().status, 0);
  write_config("disk_quota_bytes = 1\n");
  Outcome o = once();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(last_line(o.err), "ferrowick: no report was made: the outbox quota is exhausted");
}

TEST_F(RunOnceCommand, HeldWorkDirectoryLockExitsOneAtOnce) {
  stdfs::create_directories(dir_ + "/work");
  int fd = open((dir_ + "/work/collect.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  Outcome o = once();
  close(fd);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(last_line(o.err), "ferrowick: another collection is using the work directories (lock " + dir_ +
                                  "/work/collect.lock is held)");
}

TEST_F(RunOnceCommand, DryRunKeepTarballNamesTheArchive) {
  Outcome o = run_binary({"--config", dir_ + "/config.toml", "run", "--once", "--dry-run", "--keep-tarball"});
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string prefix = "dry-run tarball: ";
  auto at = o.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << o.err;
  std::string path = o.err.substr(at + prefix.size(), o.err.find('\n', at) - at - prefix.size());
  EXPECT_TRUE(stdfs::is_regular_file(path)) << path;
  stdfs::remove_all(stdfs::path(path).parent_path().parent_path());
  EXPECT_FALSE(stdfs::exists(dir_ + "/spool"));
}

}  // namespace
