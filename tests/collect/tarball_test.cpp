/*
 * Checks write_tarball and the tar numeric encoder. The archive is inflated and split into
 * 512-byte headers here, and is also read by Python's tarfile and by GNU tar, so three independent
 * readers judge its layout. Further cases pin which entries are archived and in what order. They
 * also check that a failed build leaves neither a partial file nor an archive in the spool, and
 * how each failure is reported: a bad report document, unreadable entries, a refused rename, an
 * unusable spool. Cases that need tight limits or failing system calls run the build in a forked
 * child.
 */
#include "collect/tarball.hpp"

#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collect/support/collect_support.hpp"
#include "collect/tar_format.hpp"
#include "common/fs.hpp"

namespace fw::collect {
namespace {

using test::file_exists;
using test::list_dir;
using test::read_file;
using test::run_command;
using test::TempDir;
using test::write_file;

// Fixed run id; the archive is named after it, as the expected path in the layout test shows.
const Uuid kRun = *Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057");

std::string gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the 15-bit window makes zlib expect a gzip wrapper rather than a zlib one.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each pass drains up to 64 KiB; only the part inflate filled, sizeof buf minus avail_out, is
  // appended.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Any result other than progress or the end of the stream fails the test and keeps what was
    // inflated so far.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      ADD_FAILURE() << "inflate failed: " << rc;
      break;
    }
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Input left after Z_STREAM_END means a second gzip member or trailing bytes follow the first.
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

struct Entry {
  std::string name;
  std::string header;  // the raw 512 bytes
};

// Splits a tar stream into its entries; checks that exactly two zero blocks end it.
std::vector<Entry> parse_tar(const std::string& tar) {
  std::vector<Entry> out;
  size_t off = 0;
  // The name is read up to its first NUL and the size from the 11 octal digits at offset 124; data
  // is padded to whole blocks, so a 5-byte file moves off by 512 + 512.
  while (off + 512 <= tar.size()) {
    std::string h = tar.substr(off, 512);
    // The first all-zero block ends the walk; the two checks below then demand exactly 1024 zero
    // bytes from there to the end.
    if (h == std::string(512, '\0')) break;
    Entry e{std::string(h.c_str()), h};
    uint64_t size = std::stoull(h.substr(124, 11), nullptr, 8);
    out.push_back(e);
    off += 512 + (size + 511) / 512 * 512;
  }
  EXPECT_EQ(tar.size(), off + 1024) << "the stream must end with exactly two zero blocks";
  EXPECT_EQ(tar.substr(off), std::string(1024, '\0'));
  return out;
}

// The archive as Python's tarfile reads it: [name, type, mode, uid, gid, size].
nlohmann::json python_listing(const std::string& archive) {
  // Reads the archive in a separate Python process, so a reader independent of the parsing here
  // also judges the layout; a non-zero exit is a failure.
  auto r = run_command({"/usr/bin/python3", "-c",
                        "import tarfile,sys,json\n"
                        "t=tarfile.open(sys.argv[1],'r:gz')\n"
                        "print(json.dumps([[m.name,m.type.decode(),m.mode,m.uid,m.gid,m.size] for m in t]))",
                        archive});
  EXPECT_EQ(r.status, 0);
  return nlohmann::json::parse(r.out);
}

TEST(TarNumeric, OctalAndBase256Fields) {
  struct Case {
    size_t len;
    uint64_t value;
    std::string bytes;
  };
  // An octal field holds len-1 digits and a NUL, so 8 bytes reach 7777777, which is 2^21-1. One
  // more switches to base-256: the top bit of the first byte is set and the value sits big-endian
  // in the last bytes, so 2^21 puts 0x20 in the sixth byte. The 12-byte rows show the same edge at
  // 2^33.
  const std::vector<Case> cases = {
      {8, 0755, std::string("0000755\0", 8)},
      {8, 0100644, std::string("0100644\0", 8)},
      {12, 0, std::string("00000000000\0", 12)},
      {8, (1u << 21) - 1, std::string("7777777\0", 8)},
      {8, 1u << 21, std::string("\x80\0\0\0\0\x20\0\0", 8)},
      {12, (uint64_t{1} << 33) - 1, std::string("77777777777\0", 12)},
      {12, uint64_t{1} << 33, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},
  };
  for (const auto& c : cases) {
    // Filled with 'x' first, so that any byte the encoder leaves unwritten shows up in the
    // comparison.
    std::string field(c.len, 'x');
    put_tar_numeric(reinterpret_cast<unsigned char*>(field.data()), c.len, c.value);
    EXPECT_EQ(field, c.bytes) << c.value;
  }
}

TEST(Tarball, ArchiveLayoutDigestAndIndependentReaders) {
  TempDir d;
  const std::string fin = d.file("final"), spool = d.file("spool"), tmp = d.file("spool/.tmp");
  write_file(fin + "/result.json", "{\n  \"source\": \"ferrowick\"\n}", 0644);
  write_file(fin + "/sub/x", "hello", 0600);
  // A link and a FIFO are added to show that they are left out: four entries remain.
  ASSERT_EQ(symlink("result.json", (fin + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((fin + "/fifo").c_str(), 0644), 0);

  auto r = write_tarball(fin, spool, tmp, kRun);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->tarball_path, spool + "/01890a5d-ac96-774b-bcce-b302099a8057.tar.gz");
  // The partial file is built in the temporary directory and renamed into the spool, so after
  // success that directory is empty.
  EXPECT_TRUE(list_dir(tmp).empty());

  const std::string bytes = read_file(r->tarball_path);
  // size_bytes and sha256 must describe exactly the bytes on disk.
  EXPECT_EQ(bytes.size(), r->size_bytes);
  EXPECT_EQ(sha256_hex(bytes), to_hex(r->sha256));
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  auto entries = parse_tar(gunzip(bytes));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Only ./ first and a directory directly followed by its contents are fixed; the rest follows
  // the listing order, so result.json is only looked for.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "./");
  auto sub = std::find(names.begin(), names.end(), "./sub/");
  ASSERT_NE(sub, names.end());
  ASSERT_NE(sub + 1, names.end());
  EXPECT_EQ(*(sub + 1), "./sub/x");
  EXPECT_NE(std::find(names.begin(), names.end(), "./result.json"), names.end());

  for (const auto& e : entries) {
    const std::string& h = e.header;
    // Offset 257 holds the magic and version; this form, with two spaces and a NUL, is the one GNU
    // tar writes.
    EXPECT_EQ(h.substr(257, 8), std::string("ustar  \0", 8)) << e.name;
    std::string sum_field = h.substr(148, 8);
    EXPECT_EQ(sum_field[7], '\0');
    // The checksum is the byte sum of the header with its own eight bytes counted as spaces,
    // stored as seven octal digits and a NUL.
    std::string blanked = h;
    blanked.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : blanked) sum += c;
    EXPECT_EQ(std::stoul(sum_field.substr(0, 7), nullptr, 8), sum) << e.name;
    // Directories get type '5', mode 0755, owner and group 0 and NUL device fields; files get type
    // '0' and zero-digit device fields.
    if (e.name.back() == '/') {
      EXPECT_EQ(h[156], '5');
      EXPECT_EQ(h.substr(100, 8), std::string("0000755\0", 8));
      EXPECT_EQ(h.substr(108, 16), std::string("0000000\0" "0000000\0", 16));
      EXPECT_EQ(h.substr(329, 16), std::string(16, '\0'));
    } else {
      EXPECT_EQ(h[156], '0');
      EXPECT_EQ(h.substr(329, 16), std::string("0000000\0" "0000000\0", 16));
    }
  }
  const auto& result_hdr = std::find_if(entries.begin(), entries.end(), [](const Entry& e) {
                             return e.name == "./result.json";
                           })->header;
  // A file's mode field keeps the type bits of st_mode, 0100000 for a regular file, not only the
  // permissions.
  EXPECT_EQ(result_hdr.substr(100, 8), std::string("0100644\0", 8));

  auto listing = python_listing(r->tarball_path);
  ASSERT_EQ(listing.size(), 4u);
  for (const auto& m : listing) {
    // tarfile sees ./sub/x as a regular file of five bytes whose mode, type bits included, is the
    // 0100600 written.
    if (m[0] == "./sub/x") {
      EXPECT_EQ(m[1], "0");
      EXPECT_EQ(m[2], 0100600);
      EXPECT_EQ(m[5], 5);
    }
  }
  // GNU tar must list the archive too; the name is matched with its trailing newline so that a
  // longer name cannot match.
  auto gnu = run_command({"tar", "-tzf", r->tarball_path});
  EXPECT_EQ(gnu.status, 0);
  EXPECT_NE(gnu.out.find("./sub/x\n"), std::string::npos);
}

TEST(Tarball, OnlyResultJsonGivesTwoEntries) {
  TempDir d;
  write_file(d.file("final/result.json"), "{}");
  // Spool and temporary directories several levels down, and not nested in each other, are created
  // as needed.
  auto r = write_tarball(d.file("final"), d.file("a/b/spool"), d.file("c/tmp"), kRun);
  ASSERT_TRUE(r) << r.error().to_string();
  auto entries = parse_tar(gunzip(read_file(r->tarball_path)));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "./");
  EXPECT_EQ(entries[1].name, "./result.json");
}

TEST(Tarball, LargeOwnerIdsUseBase256AndReadBack) {
  TempDir d;
  write_file(d.file("final/result.json"), "{}");
  // 1<<21 is one past the largest 7-digit octal value, so both owner ids need base-256; without
  // the right to change owners the test is skipped.
  if (chown(d.file("final/result.json").c_str(), 1u << 21, 1u << 22) != 0) GTEST_SKIP() << "needs the right to chown";
  auto r = write_tarball(d.file("final"), d.file("spool"), d.file("spool/.tmp"), kRun);
  ASSERT_TRUE(r);
  auto listing = python_listing(r->tarball_path);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[1][3], 1u << 21);
  EXPECT_EQ(listing[1][4], 1u << 22);
}

TEST(Tarball, NameLimitAndNoPartialLeftByAFailure) {
  TempDir d;
  const std::string fin = d.file("final");
  write_file(fin + "/result.json", "{}");
  write_file(fin + "/d/" + std::string(95, 'f'), "ok");  // relative path of 97 bytes: name of 99
  auto ok = write_tarball(fin, d.file("spool"), d.file("spool/.tmp"), kRun);
  ASSERT_TRUE(ok) << ok.error().to_string();

  // 99 bytes is the longest name accepted; the next case adds one byte to reach 100.
  TempDir e;
  const std::string fin2 = e.file("final");
  const std::string long_path = fin2 + "/d/" + std::string(96, 'g');  // 98 bytes: refused
  write_file(long_path, "no");
  auto bad = write_tarball(fin2, e.file("spool"), e.file("spool/.tmp"), kRun);
  ASSERT_FALSE(bad);
  // The error names the absolute source path, then the refused archive name with its ./ prefix.
  EXPECT_EQ(bad.error().to_string(), "write tar entry " + long_path +
                                         " failed: tar entry name too long or invalid: ./d/" + std::string(96, 'g'));
  // The refusal leaves the temporary directory empty and only that directory in the spool: no
  // partial file and no archive.
  EXPECT_EQ(list_dir(e.file("spool/.tmp")), std::vector<std::string>{});
  EXPECT_EQ(list_dir(e.file("spool")), (std::vector<std::string>{".tmp"}));
}

// The names in a directory in the order its listing gives them.
std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> out;
  // An unreadable directory yields an empty list rather than a failure.
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  closedir(d);
  return out;
}

// The names a depth-first walk gives below `dir`: each directory's entries in listing order, a
// subdirectory's own entry directly followed by its contents; links and FIFOs left out.
void expected_names(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
  // lstat does not follow links, so a link to a directory is neither a directory nor a regular
  // file here and is left out, as are FIFOs.
  for (const auto& name : listing_order(dir)) {
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) out.push_back(prefix + name);
    if (!S_ISDIR(st.st_mode)) continue;
    out.push_back(prefix + name + "/");
    expected_names(dir + "/" + name, prefix + name + "/", out);
  }
}

TEST(Tarball, DeepTreeTakesFewDescriptorsAndKeepsTheListingOrder) {
  TempDir d;
  const std::string fin = d.file("final");
  std::string chain;
  // 45 levels of "c/" take 90 bytes, so the deepest directory entry is 92 bytes and its leaf 96,
  // under the 99-byte limit.
  for (int i = 0; i < 45; ++i) chain += "c/";  // the deepest directory entry name takes 92 bytes
  for (const char* f : {"result.json", "b/x", "a/y/z", "a/q", "b/w/v/u", "a/p", "zz"}) write_file(fin + "/" + f, f);
  write_file(fin + "/" + chain + "leaf", "deep");
  write_file(fin + "/c/c/side", "side");
  ASSERT_EQ(symlink("result.json", (fin + "/a/link").c_str()), 0);
  ASSERT_EQ(mkfifo((fin + "/c/fifo").c_str(), 0644), 0);

  // Runs in a child with only 16 spare descriptors, so a walk holding one descriptor per level of
  // the 45-deep chain would run out and fail.
  auto r = test::run_in_child(
      [&] {
        auto built = write_tarball(fin, d.file("spool"), d.file("spool/.tmp"), kRun);
        return built ? std::string() : built.error().to_string();
      },
      {16, 0});
  ASSERT_TRUE(r.exited && r.text.empty()) << describe(r);

  // The expected order is ./ first, then a depth-first walk in the order readdir gives, so the
  // archive must follow the listing and not a sort.
  std::vector<std::string> expected{"./"};
  expected_names(fin, "./", expected);
  std::vector<std::string> names;
  const std::string archive = read_file(d.file("spool/" + tarball_file_name(kRun)));
  for (const auto& e : parse_tar(gunzip(archive))) names.push_back(e.name);
  EXPECT_EQ(names, expected);
  EXPECT_NE(std::find(names.begin(), names.end(), "./" + chain + "leaf"), names.end());
}

TEST(Tarball, ReportArchiveAlwaysHoldsItsDocument) {
  enum class Kind { Missing, Link, Fifo, Directory };
  struct Case {
    const char* what;
    Kind kind;
    std::string error;
  };
  // A missing document gives the OS error; a link (even one to a regular file elsewhere), a FIFO
  // or a directory gives "not a regular file".
  const std::vector<Case> cases = {
      {"missing", Kind::Missing, "No such file or directory (os error 2)"},
      {"a link to a regular file", Kind::Link, "not a regular file"},
      {"a FIFO", Kind::Fifo, "not a regular file"},
      {"a directory", Kind::Directory, "not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string fin = d.file("final"), doc = fin + "/result.json";
    // other.json shows that other content does not make up for a bad document.
    write_file(fin + "/other.json", "{}");
    write_file(d.file("elsewhere.json"), "{}");
    if (c.kind == Kind::Link) {
      ASSERT_EQ(symlink(d.file("elsewhere.json").c_str(), doc.c_str()), 0);
    } else if (c.kind == Kind::Fifo) {
      ASSERT_EQ(mkfifo(doc.c_str(), 0644), 0);
    } else if (c.kind == Kind::Directory) {
      write_file(doc + "/inside", "x");
    }

    auto r = write_tarball(fin, d.file("spool"), d.file("spool/.tmp"), kRun);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), "write tar entry " + doc + " failed: " + c.error) << c.what;
    EXPECT_EQ(list_dir(d.file("spool/.tmp")), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(list_dir(d.file("spool")), (std::vector<std::string>{".tmp"})) << c.what;
  }
}

TEST(Tarball, UnreadableEntriesFailTheBuildWithoutLeavingThePartial) {
  struct Case {
    const char* what;
    const char* path;     // below the final directory, made unreadable
    bool directory;
  };
  const std::vector<Case> cases = {
      {"a file", "data/secret", false},
      {"a directory", "data/locked", true},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string fin = d.file("final");
    write_file(fin + "/result.json", "{}");
    const std::string target = fin + "/" + c.path;
    if (c.directory) write_file(target + "/inside", "x");
    else write_file(target, "x");
    // Mode 0 makes a file unreadable, or a directory unlistable, for a process without the
    // capabilities that bypass permissions.
    ASSERT_EQ(chmod(target.c_str(), 0), 0);
    // r starts as an error of kind Create so that it holds a value before the scoped block assigns
    // the real result.
    Result<BuildOutput, TarError> r = TarError(TarError::Kind::Create, "", "");
    {
      // Even under root the build must meet permission checks, so the bypass capabilities are
      // dropped for this call alone.
      test::FilePermissionsApply as_plain_user;
      r = write_tarball(fin, d.file("spool"), d.file("spool/.tmp"), kRun);
    }
    // The mode is restored before any ASSERT can return, so the temporary directory can still be
    // removed.
    chmod(target.c_str(), 0755);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), TarError::Kind::WriteEntry) << c.what;
    // The error names the unreadable entry itself, file or directory, with the OS's EACCES text.
    EXPECT_EQ(r.error().to_string(), "write tar entry " + target + " failed: Permission denied (os error 13)")
        << c.what;
    EXPECT_EQ(list_dir(d.file("spool/.tmp")), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(list_dir(d.file("spool")), (std::vector<std::string>{".tmp"})) << c.what;
  }
}

#if defined(__x86_64__)
// Runs `body` in a child process in which every rename fails with `err`, as it does where the
// directory that takes the new name cannot grow (no block or no inode left, or the quota spent);
// returns the child's exit status, `body`'s result.
int with_renames_failing(int err, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The filter allows every call from another architecture and loads the call number. rename,
    // renameat and renameat2 jump to the last statement, which returns err; every other call is
    // allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // No-new-privileges is needed to install a filter without privilege; if either step fails the
    // child exits with 100, which the caller's status check catches.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  // Waits again when a signal interrupts waitpid; a child ended by a signal is reported as 101.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// The rename into the spool that finds no room stops the budget as a write would, naming the
// archive's path; neither the partial file nor the archive stays. Any other error of the rename
// is its own.
TEST(Tarball, ARenameThatFindsNoRoomStopsTheBudget) {
  for (const int err : {ENOSPC, EDQUOT, EACCES}) {
    SCOPED_TRACE(err);
    TempDir d;
    write_file(d.file("final/result.json"), "{}");
    const std::string partial = d.file("spool/.tmp/" + partial_file_name(kRun));
    const std::string target = d.file("spool/" + tarball_file_name(kRun));
    const std::string seen = d.file("seen");
    // Only the exit status comes back from the child, so the body writes its outcome to a file
    // that the parent reads afterwards.
    const int status = with_renames_failing(err, [&] {
      // The budget's state is appended to the recorded text as " (stopped)", which tells a no-room
      // stop from a plain failure.
      SpaceBudget budget(fs::space_of, kStoreReserveBytes, {});
      auto r = write_tarball(d.file("final"), d.file("spool"), d.file("spool/.tmp"), kRun, &budget);
      write_file(seen, r ? "built" : r.error().to_string() + (budget.stopped() ? " (stopped)" : ""));
      return 0;
    });
    ASSERT_EQ(status, 0);
    const std::string head = "rename " + partial + " -> " + target + " failed: ";
    // EACCES gives the plain OS error; ENOSPC and EDQUOT give a low-disk-space message on the
    // target, with the budget stopped.
    if (err == EACCES) {
      EXPECT_EQ(read_file(seen), head + "Permission denied (os error 13)");
    } else {
      const std::string text = read_file(seen);
      // rfind at position 0 tests that the text starts with head; the free byte count varies, so
      // only the start and the end are compared.
      EXPECT_EQ(text.rfind(head + "low disk space on " + target + ": ", 0), 0u) << text;
      EXPECT_NE(text.find(" bytes free, 0 kept in reserve, 0 expected (stopped)"), std::string::npos) << text;
    }
    // In every case neither the partial file nor the archive is left behind.
    EXPECT_EQ(list_dir(d.file("spool/.tmp")), std::vector<std::string>{});
    EXPECT_EQ(list_dir(d.file("spool")), std::vector<std::string>{".tmp"});
  }
}
#endif

TEST(Tarball, UnwritableSpoolIsAMkdirError) {
  TempDir d;
  write_file(d.file("final/result.json"), "{}");
  write_file(d.file("blocker"), "a file where the spool should be");
  // A regular file sits where the spool's parent must be a directory, so creating the spool fails
  // with ENOTDIR and kind Mkdir.
  auto r = write_tarball(d.file("final"), d.file("blocker/spool"), d.file("blocker/spool/.tmp"), kRun);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TarError::Kind::Mkdir);
  EXPECT_EQ(r.error().to_string(), "mkdir " + d.file("blocker/spool") + " failed: Not a directory (os error 20)");
}

}  // namespace
}  // namespace fw::collect
