/*
 * Tests for the journal output of the logging layer. init_logging points the logger at a datagram
 * socket that FakeJournal binds, each log call sends one entry, and the tests decode it and check
 * its fields. decode reads both field forms of the native protocol. FakeJournal::next takes an
 * entry either from the datagram itself or from a memory file passed with SCM_RIGHTS. The last two
 * tests call the key and identifier mapping functions directly.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/journal.hpp"
#include "common/log.hpp"
#include "support/files.hpp"

namespace fw::log {
namespace {

using Entry = std::multimap<std::string, std::string>;

// Decodes one entry of the native protocol; fails the test on malformed input.
Entry decode(std::string_view d) {
  Entry e;
  while (!d.empty()) {
    const size_t nl = d.find('\n');
    const size_t eq = d.find('=');
    // The text form applies when '=' comes before the line feed; otherwise the line holds only the
    // key of a binary field.
    if (eq != std::string_view::npos && eq < nl) {
      e.emplace(std::string(d.substr(0, eq)), std::string(d.substr(eq + 1, nl - eq - 1)));
      d.remove_prefix(nl + 1);
      continue;
    }
    // Binary form: KEY \n u64-LE length, value, \n
    const std::string key(d.substr(0, nl));
    d.remove_prefix(nl + 1);
    // Eight length bytes must follow the key.
    if (d.size() < 8) {
      ADD_FAILURE() << "truncated length";
      return e;
    }
    uint64_t len = 0;
    // The length is little-endian: reading bytes 7 down to 0 shifts the first byte in last, so 03
    // 00 00 00 00 00 00 00 gives 3.
    for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(d[static_cast<size_t>(i)]);
    d.remove_prefix(8);
    // The value must be followed by its closing line feed, which len + 1 counts.
    if (d.size() < len + 1 || d[len] != '\n') {
      ADD_FAILURE() << "bad binary field " << key;
      return e;
    }
    e.emplace(key, std::string(d.substr(0, len)));
    d.remove_prefix(len + 1);
  }
  return e;
}

std::string one(const Entry& e, const std::string& key) {
  // The key must appear exactly once. A missing key yields an empty string, so the comparisons
  // fail instead of dereferencing end().
  EXPECT_EQ(e.count(key), 1u) << key;
  auto it = e.find(key);
  return it == e.end() ? "" : it->second;
}

// A datagram socket standing in for the journal, bound in a temporary directory.
class FakeJournal {
 public:
  FakeJournal() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // a{} zeroed the address, and copying at most size - 1 bytes keeps a terminating NUL.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A generous deadline, so that a missing entry fails the test instead of hanging it.
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeJournal() { ::close(fd_); }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_.path(); }

  // The next non-empty entry, read from the datagram or from a passed memory file.
  struct Received {
    std::string data;
    bool via_memfd = false;
    int seals = 0;
  };
  Received next() {
    for (;;) {
      // Each receive uses a fresh 1 MiB buffer, and a longer datagram would be cut to it.
      std::string buf(1 << 20, '\0');
      // Room for one passed descriptor, aligned as the control header requires.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // MSG_CMSG_CLOEXEC marks a received memory file close-on-exec.
      const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
      if (n < 0) {
        ADD_FAILURE() << "no entry received: " << std::strerror(errno);
        return {};
      }
      if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) {
        int mfd = -1;
        std::memcpy(&mfd, CMSG_DATA(c), sizeof mfd);
        Received r;
        r.via_memfd = true;
        // The seals are kept so a test can check that the memory file can no longer change.
        r.seals = ::fcntl(mfd, F_GET_SEALS);
        struct stat st {};
        ::fstat(mfd, &st);
        r.data.resize(static_cast<size_t>(st.st_size));
        // The whole entry is read from offset 0, using the size fstat reports.
        EXPECT_EQ(::pread(mfd, r.data.data(), r.data.size(), 0), st.st_size);
        ::close(mfd);
        return r;
      }
      if (n == 0) continue;  // the start-up probe
      buf.resize(static_cast<size_t>(n));
      return Received{buf};
    }
  }

 private:
  test::TempDir dir_;
  // dir_ is declared before path_, so the TempDir exists when path_ is built from it; swapping the
  // two would read an unconstructed member.
  std::string path_ = dir_.file("socket");
  int fd_ = -1;
};

class JournalTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::reset(); }
  void install(Level level, std::optional<std::string> argv0 = "/usr/bin/ferrowick") {
    // The Options name the argv0 that the identifier comes from and the socket that FakeJournal
    // bound.
    auto r = init_logging(Format::Journal, level, Options{.argv0 = argv0, .journal_socket = journal.path(), .fd = -1});
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // gtest builds the fixture anew for each test, so every test gets its own TempDir and socket.
  FakeJournal journal;
};

TEST_F(JournalTest, EntryCarriesTheStandardAndEventFields) {
  install(Level::Info, "/opt/x/ferro\xFFwick");
  // __LINE__ + 1 names the line of the FW_INFO call below, which CODE_LINE must carry.
  const uint32_t line = __LINE__ + 1;
  // Field names become F_ keys: run.id turns into F_RUN_ID, and _size_bytes loses its leading
  // underscore.
  FW_INFO("ferrowick.daemon", "ready", {"run.id", "abc"}, {"_size_bytes", 42}, {"ok", true}, {"error", "a\nb"});
  const auto got = journal.next();
  EXPECT_FALSE(got.via_memfd);
  const Entry e = decode(got.data);
  EXPECT_EQ(one(e, "PRIORITY"), "5");
  EXPECT_EQ(one(e, "MESSAGE"), "ready");
  EXPECT_EQ(one(e, "TARGET"), "ferrowick.daemon");
  EXPECT_TRUE(one(e, "CODE_FILE").ends_with("journal_test.cpp")) << one(e, "CODE_FILE");
  EXPECT_EQ(one(e, "CODE_LINE"), std::to_string(line));
  EXPECT_EQ(one(e, "SYSLOG_IDENTIFIER"), "ferro\xEF\xBF\xBDwick");
  EXPECT_EQ(one(e, "F_RUN_ID"), "abc");
  EXPECT_EQ(one(e, "F_SIZE_BYTES"), "42");
  EXPECT_EQ(one(e, "F_OK"), "true");
  // A value with a line feed travels in the binary form.
  EXPECT_EQ(one(e, "F_ERROR"), "a\nb");
  // The length 20 must be given because the literal holds NULs. It is F_ERROR (7), a line feed
  // (1), eight length bytes, a\nb (3) and a line feed (1).
  EXPECT_NE(got.data.find(std::string("F_ERROR\n\x03\0\0\0\0\0\0\0a\nb\n", 20)), std::string::npos);
  // Six standard fields plus the four F_ fields; no other field may appear.
  EXPECT_EQ(e.size(), 10u);
}

TEST_F(JournalTest, PriorityFollowsTheLevelAndTheFilterApplies) {
  install(Level::Debug);
  FW_ERROR("t", "e");
  FW_WARN("t", "w");
  FW_INFO("t", "i");
  FW_DEBUG("t", "d");
  FW_TRACE("t", "filtered");
  FW_INFO("ferrowick.phase", nullptr, {"phase", "send_start"});
  // Error, Warn, Info and Debug map to 3, 4, 5 and 6. The trace event is filtered at Debug, so the
  // next entry is the phase event.
  for (const char* want : {"3", "4", "5", "6"}) EXPECT_EQ(one(decode(journal.next().data), "PRIORITY"), want);
  // The phase event (the trace one was dropped) has no MESSAGE.
  const Entry phase = decode(journal.next().data);
  EXPECT_EQ(phase.count("MESSAGE"), 0u);
  EXPECT_EQ(one(phase, "F_PHASE"), "send_start");
  emit_plain(Level::Warn, "curl", "plain record", nullptr, 0);
  const Entry plain = decode(journal.next().data);
  EXPECT_EQ(one(plain, "TARGET"), "curl");
  EXPECT_EQ(plain.count("CODE_FILE"), 0u);
  EXPECT_EQ(plain.count("CODE_LINE"), 0u);
}

TEST_F(JournalTest, AtLevelTraceTraceEventsAndPlainTraceRecordsPass) {
  install(Level::Trace);
  FW_TRACE("t", "fine detail");
  emit_plain(Level::Trace, "curl", "plain trace", "http.cpp", 7);
  const Entry ev = decode(journal.next().data);
  // Trace maps to priority 7.
  EXPECT_EQ(one(ev, "PRIORITY"), "7");
  EXPECT_EQ(one(ev, "MESSAGE"), "fine detail");
  const Entry plain = decode(journal.next().data);
  EXPECT_EQ(one(plain, "PRIORITY"), "7");
  EXPECT_EQ(one(plain, "MESSAGE"), "plain trace");
  EXPECT_EQ(one(plain, "TARGET"), "curl");
  EXPECT_EQ(one(plain, "CODE_FILE"), "http.cpp");
  EXPECT_EQ(one(plain, "CODE_LINE"), "7");
}

TEST_F(JournalTest, EntryTooLargeForADatagramTravelsInASealedMemoryFile) {
  install(Level::Info);
  // 8 MiB is too large for a datagram, so the entry must arrive as a memory file.
  const std::string big(8 << 20, 'x');
  FW_INFO("t", "big", {"blob", big});
  const auto got = journal.next();
  ASSERT_TRUE(got.via_memfd);
  // The mask ignores any other seals, but all four named ones must be set.
  EXPECT_EQ(got.seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  const Entry e = decode(got.data);
  EXPECT_EQ(one(e, "F_BLOB"), big);
  EXPECT_EQ(one(e, "MESSAGE"), "big");
  // Small entries still go as datagrams afterwards.
  FW_INFO("t", "small");
  const auto small = journal.next();
  EXPECT_FALSE(small.via_memfd);
  EXPECT_EQ(one(decode(small.data), "MESSAGE"), "small");
}

TEST_F(JournalTest, InitFailsWithoutAJournalAndInstallsNothing) {
  const std::string missing = journal.dir() + "/nothing-here";
  // A missing socket path fails at init with the errno text.
  auto r = init_logging(Format::Journal, Level::Info, Options{.argv0 = {}, .journal_socket = missing, .fd = -1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "failed to initialize journald output: No such file or directory (os error 2)");

  // A plain file is no datagram socket either.
  const std::string file = journal.dir() + "/file";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  auto refused = init_logging(Format::Journal, Level::Info, Options{.argv0 = {}, .journal_socket = file, .fd = -1});
  ASSERT_FALSE(refused);
  // The file exists but no socket listens there, so the connection is refused.
  EXPECT_EQ(refused.error().to_string(), "failed to initialize journald output: Connection refused (os error 111)");

  // The 121 characters exceed the 108 bytes of sun_path on Linux.
  auto too_long = init_logging(Format::Journal, Level::Info,
                               Options{.argv0 = {}, .journal_socket = "/" + std::string(120, 'a'), .fd = -1});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "failed to initialize journald output: File name too long (os error 36)");

  // Nothing was installed: a working installation still succeeds.
  install(Level::Info);
}

TEST(JournalFields, KeysFollowTheNameMapping) {
  // Keys are upper-cased, dots become underscores, and leading underscores and dots are dropped.
  // Any other character outside ASCII letters and digits vanishes, so a-b c gives ABC and _a_.b
  // gives A__B.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"run_id", "RUN_ID"}, {"run.id", "RUN_ID"},   {"..__x.y", "X_Y"}, {"_a_.b", "A__B"},
      {"a-b c", "ABC"},     {"Size9", "SIZE9"},      {"\xC3\xA9t\xC3\xA9", "T"}, {"", ""},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(journal::field_key(name), key) << name;
}

TEST(JournalFields, SyslogIdentifierIsTheLastPathComponent) {
  // The identifier is the last component once trailing slashes and a final . are skipped. A path
  // ending in .., a bare root, an empty text and no argv0 all give an empty identifier.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/usr/bin/ferrowick", "ferrowick"},
      {"ferrowick", "ferrowick"},
      {"./ferrowick", "ferrowick"},
      {"bin/ferrowick/", "ferrowick"},
      {"bin/ferrowick/.", "ferrowick"},
      {"/", ""},
      {"", ""},
      {".", ""},
      {"a/..", ""},
      {std::nullopt, ""},
      {"/x/\xC3\xA9\xFF", "\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const auto& [argv0, want] : cases) {
    // The table holds owned strings while syslog_identifier takes an optional string_view, so each
    // case is re-wrapped.
    std::optional<std::string_view> a;
    if (argv0) a = *argv0;
    EXPECT_EQ(journal::syslog_identifier(a), want) << (argv0 ? *argv0 : "(none)");
  }
}

}  // namespace
}  // namespace fw::log
