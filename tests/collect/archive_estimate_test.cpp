#include "collect/archive_estimate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "collect/build.hpp"
#include "collect/disk_space.hpp"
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

// The estimate is what gzip makes of the whole for streams compressed whole (up to 4 MiB), and
// close to it for longer ones of which only blocks drawn over them are compressed, whatever the
// draws; a stream whose halves compress differently is not judged by one of them, and
// incompressible bytes are never told smaller than they are.
TEST(CompressedSizeEstimate, IsCloseToWhatGzipMakesOfTheWhole) {
  const size_t MiB = 1 << 20;
  struct Case {
    const char* what;
    std::string stream;
    double below, above;  // the least and the most the estimate may be, as parts of the real
  };
  const Case cases[] = {
      {"a few bytes", "{\"n\": 1}", 1, 1.01},
      {"random, 1 MiB", random_bytes(MiB, 1), 1, 1.001},
      {"log text, 1 MiB", log_text(MiB, 2), 1, 1.001},
      {"one line repeated, 1.5 MiB",
       [] {
         std::string s;
         while (s.size() < 3 * (MiB / 2)) s += "host=alpha status=ok load=0.25 ";
         return s;
       }(),
       1, 1.001},
      {"random, 12 MiB", random_bytes(12 * MiB, 3), 1, 1.001},
      {"log text, 12 MiB", log_text(12 * MiB, 4), 0.99, 1.01},
      {"random then log text, 6 MiB each", random_bytes(6 * MiB, 5) + log_text(6 * MiB, 6), 0.99, 1.01},
      {"zeros then random, 2 and 14 MiB", std::string(2 * MiB, '\0') + random_bytes(14 * MiB, 7), 0.99, 1.01},
  };
  for (const Case& c : cases) {
    const double real = static_cast<double>(gzip_size(c.stream));
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
      CompressedSizeEstimate est(seed);
      // In pieces of odd sizes, as a document is handed over.
      for (size_t at = 0; at < c.stream.size(); at += 40'000) est.add(std::string_view(c.stream).substr(at, 40'000));
      EXPECT_EQ(est.total(), c.stream.size());
      const double estimate = static_cast<double>(est.estimate());
      EXPECT_GE(estimate, real * c.below) << estimate << " for " << real;
      EXPECT_LE(estimate, real * c.above + 20) << estimate << " for " << real;
    }
  }
}

// The head is compressed as the archive compresses it, whatever follows: a head of text is
// told to the byte, and incompressible bytes behind it are not judged by its ratio.
TEST(CompressedSizeEstimate, TheHeadIsCountedExactly) {
  const size_t MiB = 1 << 20;
  const std::string head = log_text(30'000, 12);
  CompressedSizeEstimate alone(1);
  alone.add_head(head);
  EXPECT_EQ(alone.estimate(), gzip_size(head));

  const std::string rest = random_bytes(64 * MiB, 13);
  CompressedSizeEstimate behind(1);
  for (size_t at = 0; at < head.size(); at += 1000) behind.add_head(std::string_view(head).substr(at, 1000));
  behind.add(rest);
  const uint64_t real = gzip_size(head + rest);
  EXPECT_GE(behind.estimate(), real);
  EXPECT_LE(behind.estimate(), real + 4096);
  // Once the rest has begun, more head is rest.
  behind.add_head("{}");
  EXPECT_EQ(behind.total(), head.size() + rest.size() + 2);
}

// A file is read where the samples and the blocks before them fall, and gives the estimate its
// bytes give; what cannot be read counts as incompressible. More may follow an estimate.
TEST(CompressedSizeEstimate, FilesZerosAndWhatCannotBeRead) {
  TempDir d;
  const std::string text = log_text(5 << 20, 8);
  write_file(d.file("f"), text);
  fs::UniqueFd fd(::open(d.file("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());

  CompressedSizeEstimate from_file(2), from_bytes(2);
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
  CompressedSizeEstimate shrunk(3);
  shrunk.add_file(fd.get(), text.size() + (1 << 20));
  EXPECT_GT(shrunk.estimate(), uint64_t{1} << 20);
  CompressedSizeEstimate unreadable(4);
  unreadable.add_file(-1, 3 << 20);
  EXPECT_GE(unreadable.estimate(), uint64_t{3} << 20);
  EXPECT_LE(unreadable.estimate(), (uint64_t{3} << 20) + 100);
}

// Which of the next bytes would be read: a file none of whose bytes would be need not be
// opened. Given bytes only where it says it would read them, and a file that cannot be read
// elsewhere, the estimate is the one it makes of every byte; and it does say no.
TEST(CompressedSizeEstimate, ReadsNothingItSaidItWouldNot) {
  const std::string text = log_text(24 << 20, 14);
  std::mt19937_64 rng(15);
  CompressedSizeEstimate every(5), told(5);
  EXPECT_FALSE(told.samples_within(0));
  EXPECT_TRUE(told.samples_within(1));  // the first block is the first run's sample
  size_t unread = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t n = std::min<size_t>(1 + rng() % 48'000, text.size() - at);
    const std::string_view piece = std::string_view(text).substr(at, n);
    every.add(piece);
    if (told.samples_within(n)) {
      told.add(piece);
    } else {
      told.add_file(-1, n);
      ++unread;
    }
    at += n;
  }
  EXPECT_EQ(told.estimate(), every.estimate());
  EXPECT_GT(unread, 100u);
}

// A stream longer than any disk costs no step per block: a length of 2^63 is judged huge at
// once, and one that passes 2^64 is told as the most there is.
TEST(CompressedSizeEstimate, ALengthBeyondAnyDiskIsToldAtOnce) {
  CompressedSizeEstimate est(6);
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

const Uuid kRun = *Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057");

// Records much like a plugin's per-item JSON output (pretty-printed, serial numbers vary).
std::string json_records(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char* status[] = {"ok", "warn", "fail"};
  std::string s = "{\n  \"host\": \"node-" + std::to_string(rng() % 1000) + "\",\n  \"items\": [\n";
  while (s.size() < n) {
    char serial[17];
    std::snprintf(serial, sizeof serial, "%016llx", static_cast<unsigned long long>(rng()));
    s += "    {\n      \"disk\": \"sd" + std::string(1, static_cast<char>('a' + rng() % 6)) +
         "\",\n      \"serial\": \"" + serial + "\",\n      \"status\": \"" + status[rng() % 3] +
         "\",\n      \"temp\": " + std::to_string(20 + rng() % 60) + "\n    },\n";
  }
  return s + "  ]\n}";
}

ReportSize estimate(const TempDir& d, const std::string& document, uint64_t seed) {
  return estimate_report(
      d.file("final"),
      [&](const std::function<void(std::string_view)>& sink) {
        for (size_t at = 0; at < document.size(); at += 8192) sink(std::string_view(document).substr(at, 8192));
      },
      seed);
}

// The archive write_tarball makes of the final directory with `document` as its document.
uint64_t archive_size(const TempDir& d, const std::string& document) {
  write_file(d.file("final/result.json"), document);
  auto built = write_tarball(d.file("final"), d.file("spool"), d.file("spool/.tmp"), kRun);
  EXPECT_TRUE(built) << built.error().to_string();
  return built ? built->size_bytes : 0;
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

  const ReportSize size = estimate(d, document, 1);
  EXPECT_EQ(size.document_bytes, document.size());
  const double real = static_cast<double>(archive_size(d, document));
  EXPECT_GE(static_cast<double>(size.archive_bytes), real * 0.97) << size.archive_bytes << " for " << real;
  EXPECT_LE(static_cast<double>(size.archive_bytes), real * 1.03) << size.archive_bytes << " for " << real;
}

// The collection expects the archive's estimate plus SpaceBudget::kSlackBytes, so a report
// whose archive fits is skipped once the estimate exceeds the archive by more than that. For
// outputs as plugins leave them, many files of text or nothing much, the estimate stays within
// the slack of what is written, whatever the draws.
TEST(EstimateReport, OrdinaryOutputsAreToldWithinTheSlack) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> make;
  };
  const Case cases[] = {
      {"500 JSON records of 20 kB",
       [](const TempDir& d) {
         for (int i = 0; i < 500; ++i) {
           write_file(d.file("final/item" + std::to_string(i) + ".json"), json_records(20000, i));
         }
       }},
      {"12500 JSON records of 500 B",
       [](const TempDir& d) {
         for (int i = 0; i < 12500; ++i) {
           write_file(d.file("final/item" + std::to_string(i) + ".json"), json_records(500, i));
         }
       }},
      {"12500 empty files",
       [](const TempDir& d) {
         for (int i = 0; i < 12500; ++i) write_file(d.file("final/f" + std::to_string(i)), "");
       }},
      {"5000 files of 2000 equal bytes",
       [](const TempDir& d) {
         for (int i = 0; i < 5000; ++i) write_file(d.file("final/f" + std::to_string(i)), std::string(2000, 'a'));
       }},
  };
  const std::string document = "{\n  \"a\": 1\n}";
  for (const Case& c : cases) {
    TempDir d;
    c.make(d);
    std::vector<uint64_t> estimates;
    for (uint64_t seed = 1; seed <= 3; ++seed) estimates.push_back(estimate(d, document, seed).archive_bytes);
    const uint64_t archive = archive_size(d, document);
    for (size_t i = 0; i < estimates.size(); ++i) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(i + 1));
      EXPECT_LE(estimates[i], archive + SpaceBudget::kSlackBytes) << estimates[i] << " estimated for " << archive;
      EXPECT_GE(estimates[i] + SpaceBudget::kSlackBytes, archive) << estimates[i] << " estimated for " << archive;
    }
  }
}

// Incompressible files behind a document of text: the document is counted exactly, so the
// files are not judged by its ratio. Whatever the draws, the estimate falls short of the
// archive by no more than the few zero bytes at the stream's end can take from the block they
// are sampled with, a thousandth at most.
TEST(EstimateReport, IncompressibleFilesBehindTheDocumentAreNotToldSmaller) {
  struct Case {
    const char* what;
    std::string document;
  };
  const Case cases[] = {
      {"a short document", "{\n  \"a\": 1\n}"},
      {"a document of 30 kB", json_records(30'000, 16)},
  };
  TempDir d;
  write_file(d.file("final/x.bin"), random_bytes(64 << 20, 17));
  for (const Case& c : cases) {
    std::vector<uint64_t> estimates;
    for (uint64_t seed = 1; seed <= 4; ++seed) estimates.push_back(estimate(d, c.document, seed).archive_bytes);
    const uint64_t archive = archive_size(d, c.document);
    for (size_t i = 0; i < estimates.size(); ++i) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(i + 1));
      EXPECT_GE(estimates[i], archive - archive / 1000) << estimates[i] << " estimated for " << archive;
      EXPECT_LE(estimates[i], archive + 4096) << estimates[i] << " estimated for " << archive;
    }
  }
}

// A file laid out against where samples would fall on a fixed grid, random there and zeros
// elsewhere or the other way round, would make its archive look many times its size or almost
// nothing. The samples are drawn anew for every estimate, one in each run of blocks: whatever
// the draws, such a file is told within a factor of two or three of its archive.
TEST(EstimateReport, NoFileIsLaidOutAgainstTheBlocksRead) {
  constexpr uint64_t B = CompressedSizeEstimate::kBlockBytes;
  const uint64_t size = uint64_t{16} << 20;
  // Where the blocks read would fall were every eighth block of the stream sampled, as a grid
  // fixed from the stream's start puts them for a file of this size: behind the "./" entry, the
  // document's header and its block, and the file's header.
  const uint64_t at = 4 * 512, stride = 8 * B, margin = 16 << 10;
  std::string on_grid(size, '\0');
  const std::string noise = random_bytes(B + 2 * margin, 1);
  for (uint64_t k = 0; k * stride < at + size; ++k) {
    const uint64_t from = k * stride > at + margin ? k * stride - at - margin : 0;
    const uint64_t to = std::min<uint64_t>(size, k * stride + B + margin - at);
    if (to > from) on_grid.replace(from, to - from, noise.substr(0, to - from));
  }
  std::string off_grid = random_bytes(size, 2);
  for (size_t i = 0; i < size; ++i) {
    if (on_grid[i] != '\0') off_grid[i] = '\0';
  }
  struct Case {
    const char* what;
    const std::string& content;
  };
  const Case cases[] = {{"random on the grid", on_grid}, {"random off the grid", off_grid}};
  const std::string document = "{\n  \"a\": 1\n}";
  for (const Case& c : cases) {
    TempDir d;
    write_file(d.file("final/x.bin"), c.content);
    std::vector<uint64_t> estimates;
    for (uint64_t seed = 1; seed <= 8; ++seed) estimates.push_back(estimate(d, document, seed).archive_bytes);
    const uint64_t archive = archive_size(d, document);
    for (size_t i = 0; i < estimates.size(); ++i) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(i + 1));
      EXPECT_LE(estimates[i], 2 * archive) << estimates[i] << " estimated for " << archive;
      EXPECT_GE(3 * estimates[i], archive) << estimates[i] << " estimated for " << archive;
    }
  }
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
  const ReportSize size =
      estimate_report(dir, [](const std::function<void(std::string_view)>& sink) { sink("{}"); }, 1);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    ASSERT_EQ(::mkdir(d.file("final").c_str(), 0755), 0);
    test::make_dir_chain(d.file("final"), c.name, c.depth);
    const uint64_t chain = estimate(d, document, 1).archive_bytes;
    write_file(d.file("final/result.json"), document);
    auto built = write_tarball(d.file("final"), d.file("spool"), d.file("spool/.tmp"), kRun);
    test::remove_dir_chain(d.file("final"), c.name);
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().to_string().find("tar entry name too long or invalid"), std::string::npos)
        << built.error().to_string();

    if (c.written > 0) test::make_dir_chain(d.file("final"), c.name, c.written);
    const uint64_t cut = estimate(d, document, 1).archive_bytes;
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
