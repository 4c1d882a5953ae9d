#include "collect/archive_estimate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "collect/build.hpp"
#include "collect/support/collect_support.hpp"
#include "collect/tarball.hpp"
#include "common/fs.hpp"

namespace fw::collect {
namespace {

using test::TempDir;
using test::write_file;

// What gzip at level 6 makes of `s`, as the archive is written.
uint64_t gzip_size(const std::string& s) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, s.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  const uint64_t n = zs.total_out;
  deflateEnd(&zs);
  return n;
}

std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n + 8, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  s.resize(n);
  return s;
}

// Log lines much like a plugin's: compress some tenfold.
std::string log_text(size_t n, uint64_t seed) {
  static const char* words[] = {"host", "disk", "status=ok", "load", "error", "warn", "memory", "uptime"};
  std::mt19937_64 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += std::to_string(rng() % 100000) + " " + words[rng() % 8] + " " + words[rng() % 8] +
         " value=" + std::to_string(rng() % 1000) + "\n";
  }
  s.resize(n);
  return s;
}

// The estimate is close to what gzip makes of the whole, for streams compressed whole (up to
// 4 MiB) and for longer ones of which only blocks spread over them are compressed; a stream
// whose halves compress differently is not judged by one of them.
TEST(CompressedSizeEstimate, IsCloseToWhatGzipMakesOfTheWhole) {
  const size_t MiB = 1 << 20;
  struct Case {
    const char* what;
    std::string stream;
  };
  const Case cases[] = {
      {"a few bytes", "{\"n\": 1}"},
      {"random, 1 MiB", random_bytes(MiB, 1)},
      {"log text, 1 MiB", log_text(MiB, 2)},
      {"one line repeated, 1.5 MiB", [] {
         std::string s;
         while (s.size() < 3 * (MiB / 2)) s += "host=alpha status=ok load=0.25 ";
         return s;
       }()},
      {"random, 12 MiB", random_bytes(12 * MiB, 3)},
      {"log text, 12 MiB", log_text(12 * MiB, 4)},
      {"random then log text, 6 MiB each", random_bytes(6 * MiB, 5) + log_text(6 * MiB, 6)},
      {"zeros then random, 2 and 14 MiB", std::string(2 * MiB, '\0') + random_bytes(14 * MiB, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompressedSizeEstimate est;
    // In pieces of odd sizes, as a document is handed over.
    for (size_t at = 0; at < c.stream.size(); at += 40'000) est.add(std::string_view(c.stream).substr(at, 40'000));
    EXPECT_EQ(est.total(), c.stream.size());
    const double real = static_cast<double>(gzip_size(c.stream));
    const double estimate = static_cast<double>(est.estimate());
    // Blocks compressed apart lose a little: an estimate errs on the large side, a little (for
    // text that compresses a thousandfold, by the few bytes each block starts with).
    EXPECT_GE(estimate, real * 0.97) << estimate << " for " << real;
    EXPECT_LE(estimate, real * 1.15 + 2000) << estimate << " for " << real;
  }
}

// A file is read where the sampled blocks fall, and gives the estimate its bytes give; what
// cannot be read counts as incompressible. More may follow an estimate.
TEST(CompressedSizeEstimate, FilesZerosAndWhatCannotBeRead) {
  TempDir d;
  const std::string text = log_text(5 << 20, 8);
  write_file(d.file("f"), text);
  fs::UniqueFd fd(::open(d.file("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());

  CompressedSizeEstimate from_file, from_bytes;
  from_file.add("head");
  from_bytes.add("head");
  from_file.add_file(fd.get(), text.size());
  from_bytes.add(text);
  EXPECT_EQ(from_file.estimate(), from_bytes.estimate());
  from_file.add_zeros(300'000);
  from_bytes.add(std::string(300'000, '\0'));
  EXPECT_EQ(from_file.total(), 4 + text.size() + 300'000);
  EXPECT_EQ(from_file.estimate(), from_bytes.estimate());

  // A file shorter than announced, and one that cannot be read at all.
  CompressedSizeEstimate shrunk;
  shrunk.add_file(fd.get(), text.size() + (1 << 20));
  EXPECT_GT(shrunk.estimate(), uint64_t{1} << 20);
  CompressedSizeEstimate unreadable;
  unreadable.add_file(-1, 3 << 20);
  EXPECT_GE(unreadable.estimate(), uint64_t{3} << 20);
  EXPECT_LE(unreadable.estimate(), (uint64_t{3} << 20) + 100);
}

// Which of the next bytes a sample would read: a file that none of its blocks is sampled from
// need not be opened.
TEST(CompressedSizeEstimate, TellsWhetherTheNextBytesAreSampled) {
  constexpr uint64_t B = CompressedSizeEstimate::kBlockBytes;
  CompressedSizeEstimate est;
  EXPECT_FALSE(est.samples_within(0));
  EXPECT_TRUE(est.samples_within(1));  // block 0 is always sampled
  // Past twice the least number of samples every other block is sampled: the even ones.
  est.add_zeros(2 * CompressedSizeEstimate::kMinSamples * B + 10);  // 10 bytes into an even block
  EXPECT_TRUE(est.samples_within(1));
  est.add_zeros(B - 10);  // at the start of an odd block
  EXPECT_FALSE(est.samples_within(B));
  EXPECT_TRUE(est.samples_within(B + 1));
  est.add_zeros(5);
  EXPECT_FALSE(est.samples_within(B - 5));
  EXPECT_TRUE(est.samples_within(B - 4));
}

// A stream longer than any disk costs no step per block: a length of 2^63 is judged huge at
// once, and one that passes 2^64 is told as the most there is.
TEST(CompressedSizeEstimate, ALengthBeyondAnyDiskIsToldAtOnce) {
  CompressedSizeEstimate est;
  est.add("{");
  est.add_zeros(uint64_t{1} << 63);
  EXPECT_GT(est.estimate(), uint64_t{1} << 50);
  EXPECT_LT(est.estimate(), uint64_t{1} << 60);
  est.add_zeros(uint64_t{1} << 63);
  EXPECT_EQ(est.total(), UINT64_MAX);
  EXPECT_EQ(est.estimate(), UINT64_MAX);
  est.add("}");
  EXPECT_EQ(est.estimate(), UINT64_MAX);
}

// The report's size as told before the build is the document's exact length and about the
// archive write_tarball then makes; the final directory's own files count, read where sampled,
// and a "result.json" already there is replaced by the document.
TEST(EstimateReport, TheDocumentExactlyAndTheArchiveAboutAsWritten) {
  TempDir d;
  write_file(d.file("final/result.json"), random_bytes(3 << 20, 9));  // replaced
  write_file(d.file("final/cluster_clust1_report.tgz"), random_bytes(1 << 20, 10));
  write_file(d.file("final/sub/notes.txt"), log_text(6 << 20, 11));
  for (int i = 0; i < 300; ++i) write_file(d.file("final/many/f" + std::to_string(i)), "123456789\n");
  const std::string document = log_text(4 << 20, 12);

  const ReportSize size = estimate_report(d.file("final"), [&](const std::function<void(std::string_view)>& sink) {
    for (size_t at = 0; at < document.size(); at += 8192) sink(std::string_view(document).substr(at, 8192));
  });
  EXPECT_EQ(size.document_bytes, document.size());

  write_file(d.file("final/result.json"), document);
  auto built = write_tarball(d.file("final"), d.file("spool"), d.file("spool/.tmp"),
                             *Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057"));
  ASSERT_TRUE(built) << built.error().to_string();
  const double real = static_cast<double>(built->size_bytes);
  EXPECT_GE(static_cast<double>(size.archive_bytes), real * 0.97) << size.archive_bytes << " for " << real;
  EXPECT_LE(static_cast<double>(size.archive_bytes), real * 1.15) << size.archive_bytes << " for " << real;
}

// A sparse file of the largest size a file system takes costs its plugin one truncate and no
// block. Judging it takes no step per block of its length, and tells an archive no disk holds.
TEST(EstimateReport, ASparseFileOfTheLargestSizeIsJudgedHuge) {
  TempDir d;
  std::string dir;
  for (const std::string& base : {d.path(), std::string("/dev/shm")}) {
    const std::string probe = base + "/fw-sparse-probe-" + std::to_string(::getpid());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && ::ftruncate(fd, LLONG_MAX) == 0;
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    if (ok) {
      dir = base + "/fw-sparse-" + std::to_string(::getpid());
      break;
    }
  }
  if (dir.empty()) GTEST_SKIP() << "no file system here takes a file of " << LLONG_MAX << " bytes";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const int fd = ::open((dir + "/x.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, LLONG_MAX), 0);
  ::close(fd);
  const ReportSize size = estimate_report(dir, [](const std::function<void(std::string_view)>& sink) { sink("{}"); });
  ::unlink((dir + "/x.bin").c_str());
  ::rmdir(dir.c_str());
  EXPECT_GT(size.archive_bytes, uint64_t{1} << 50);
}

// The archive fails on the first entry whose name it cannot write and writes nothing after it:
// the estimate stops there too. A chain of directories as deep as a plugin likes is not walked
// down, where every step would cost as much as the path's length.
TEST(EstimateReport, TheWalkEndsWhereTheArchiveFails) {
  struct Case {
    const char* what;
    std::string name;
    size_t depth;
    size_t written;  // the depth of the last directory the archive takes
  };
  const Case cases[] = {
      {"names too long at once", std::string(255, 'd'), 100'000, 0},
      {"one-letter names", "d", 10'000, 48},  // "./" and 48 times "d/" make 98 bytes
  };
  const std::string document = "{\n  \"a\": 1\n}";
  auto estimate = [&](const TempDir& d) {
    return estimate_report(d.file("final"), [&](const std::function<void(std::string_view)>& sink) { sink(document); })
        .archive_bytes;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    ASSERT_EQ(::mkdir(d.file("final").c_str(), 0755), 0);
    test::make_dir_chain(d.file("final"), c.name, c.depth);
    const uint64_t chain = estimate(d);
    write_file(d.file("final/result.json"), document);
    auto built = write_tarball(d.file("final"), d.file("spool"), d.file("spool/.tmp"),
                               *Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057"));
    test::remove_dir_chain(d.file("final"), c.name);
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().to_string().find("tar entry name too long or invalid"), std::string::npos)
        << built.error().to_string();

    if (c.written > 0) test::make_dir_chain(d.file("final"), c.name, c.written);
    const uint64_t cut = estimate(d);
    test::remove_dir_chain(d.file("final"), c.name);
    // Directory entries carry the time of the estimate, which may have moved on a second.
    EXPECT_LE(chain, cut + 64);
    EXPECT_GE(chain + 64, cut);
  }
}

// The document measured before the build is the one written, byte for byte.
TEST(EstimateReport, TheMeasuredDocumentIsTheWrittenOne) {
  TempDir d;
  write_file(d.file("prelim/a.json"), "{\"z\": [1, 2.50, {\"b\": null, \"a\": \"\\u00e9\"}], \"a\": true}");
  write_file(d.file("prelim/b.json"), "[" + std::string(100000, ' ') + "]");
  BuildRequest req;
  req.preliminary_dir = d.file("prelim");
  req.final_dir = d.file("final");
  req.spool_dir = d.file("spool");
  req.spool_tmp_dir = d.file("spool/.tmp");
  req.reports = {RunReport{"a", 0, Duration{}, PluginStatus::Ok}, RunReport{"b", 0, Duration{}, PluginStatus::Ok}};
  auto doc = merge_report(req);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const ReportSize size = measure_report(req, *doc);
  ASSERT_TRUE(write_report_document(req, *doc));
  EXPECT_EQ(size.document_bytes, test::read_file(d.file("final/result.json")).size());
}

}  // namespace
}  // namespace fw::collect
