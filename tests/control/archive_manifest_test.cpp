// The manifest read from a report archive.
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/json_write.hpp"
#include "control/archive_manifest.hpp"
#include "control/support/archives.hpp"
#include "support/files.hpp"
#include "support/impostors.hpp"

namespace fw::control {
namespace {

class ArchiveManifest : public ::testing::Test {
 protected:
  // The archive's bytes.
  std::string archive(const std::vector<std::pair<std::string, std::string>>& entries,
                      const std::string& format = "GNU") {
    const std::string path = dir.file("a" + std::to_string(++n) + ".tar.gz");
    testing::write_archive(path, entries, format);
    return test::read_file(path);
  }
  // The manifest as compact text, or "none".
  static std::string manifest_of(const std::string& gz) {
    auto m = manifest_from_archive(gz);
    return m ? json::dump(*m) : "none";
  }

  test::TempDir dir;
  int n = 0;
};

TEST_F(ArchiveManifest, TakesTheFirstResultJsonAtAnyDepth) {
  const std::string doc = R"({"manifest":{"z":1,"a":[2.0,{"y":null,"b":"x"}]},"plugins":{}})";
  EXPECT_EQ(manifest_of(archive({{"qoz_error.json", "{}"}, {"result.json", doc}})),
            R"({"a":[2.0,{"b":"x","y":null}],"z":1})");
  // Deeper entries count; a name that merely ends in result.json and a directory do not.
  EXPECT_EQ(manifest_of(archive({{"notresult.json", R"({"manifest":1})"},
                                 {"result.json/", ""},
                                 {"run/sub/result.json", R"({"manifest":2})"},
                                 {"result.json", R"({"manifest":3})"}})),
            "2");
  // Long names, in the GNU and the POSIX prefix forms.
  const std::string deep = std::string(120, 'd') + "/result.json";
  EXPECT_EQ(manifest_of(archive({{deep, R"({"manifest":"gnu"})"}}, "GNU")), R"("gnu")");
  EXPECT_EQ(manifest_of(archive({{deep, R"({"manifest":"ustar"})"}}, "USTAR")), R"("ustar")");
  // The same read from a file, piece by piece.
  const std::string big = archive({{"pad.bin", std::string(300000, 'x')}, {"result.json", doc}});
  const std::string path = dir.write("big.tar.gz", big);
  auto from_file = manifest_from_archive_file(path, big.size());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(json::dump(*from_file), R"({"a":[2.0,{"b":"x","y":null}],"z":1})");
  EXPECT_FALSE(manifest_from_archive_file(dir.file("missing.tar.gz"), big.size()));
  // Of two manifest members, the later one.
  EXPECT_EQ(manifest_of(archive({{"result.json", R"({"manifest":1,"manifest":[]})"}})), "[]");
}

TEST_F(ArchiveManifest, OnlyTheStoredFileOfTheRecordedSizeIsRead) {
  const std::string gz = archive({{"result.json", R"({"manifest":"stored"})"}});
  const std::string path = dir.write("stored.tar.gz", gz);
  ASSERT_TRUE(manifest_from_archive_file(path, gz.size()));
  EXPECT_FALSE(manifest_from_archive_file(path, gz.size() - 1));
  EXPECT_FALSE(manifest_from_archive_file(path, gz.size() + 1));
  for (const test::Impostor what : test::kImpostors) {
    const std::string p = dir.write(std::string("x") + std::to_string(static_cast<int>(what)), gz);
    test::replace_with_impostor(p, what);
    ASSERT_FALSE(manifest_from_archive_file(p, gz.size())) << test::impostor_name(what);
  }
  // From a descriptor, nothing past the size given is read: here the archive's end.
  const std::string longer = dir.write("longer.tar.gz", gz + "trailing bytes");
  fs::UniqueFd fd(::open(longer.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(manifest_from_archive_fd(fd.get(), gz.size()));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(gz.size()));
}

TEST_F(ArchiveManifest, AnythingUnusableGivesNoManifest) {
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"not json", "{"},
      {"not an object", "[1]"},
      {"no manifest", R"({"plugins":{}})"},
      {"a broken escape in it", R"({"manifest":"\ud800x"})"},
      {"nested too deep", R"({"manifest":)" + std::string(200, '[') + std::string(200, ']') + "}"},
  };
  for (const auto& [what, doc] : docs) EXPECT_EQ(manifest_of(archive({{"result.json", doc}})), "none") << what;
  EXPECT_EQ(manifest_of(archive({{"other.json", R"({"manifest":1})"}})), "none");
  EXPECT_EQ(manifest_of(archive({})), "none");

  const std::string good = archive({{"pad.bin", std::string(3000, 'p')}, {"result.json", R"({"manifest":1})"}});
  ASSERT_EQ(manifest_of(good), "1");
  EXPECT_EQ(manifest_of(good.substr(0, good.size() / 2)), "none");  // cut short
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x55;
  EXPECT_EQ(manifest_of(flipped), "none");  // damaged data
  EXPECT_EQ(manifest_of("plain text, not gzip"), "none");
  EXPECT_EQ(manifest_of(""), "none");
}

// A gzip stream of one tar header for "result.json" whose size field is `size_field` (12 bytes),
// followed by `data`.
std::string damaged_archive(const std::string& size_field, const std::string& data) {
  std::string h(512, '\0');
  h.replace(0, 11, "result.json");
  h.replace(100, 8, std::string("0000644\0", 8));
  h.replace(124, 12, size_field);
  h[156] = '0';
  h.replace(257, 8, std::string("ustar\0" "00", 8));
  h.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char field[9];
  std::snprintf(field, sizeof field, "%06o", sum);
  h.replace(148, 7, std::string(field, 6) + '\0');
  const std::string raw = h + data;
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, raw.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A damaged header claims a size far beyond the data: the reading ends with the data, holding no
// more than it (neither the 8 GiB of the largest octal size nor the 2^62 bytes of a base-256 one
// are set aside first).
TEST_F(ArchiveManifest, ASizeBeyondTheDataGivesNoManifest) {
  const std::string doc = R"({"manifest":1})";
  ASSERT_EQ(manifest_of(damaged_archive(std::string("00000000016\0", 12), doc)), "1");
  EXPECT_EQ(manifest_of(damaged_archive(std::string("77777777777\0", 12), doc)), "none");
  EXPECT_EQ(manifest_of(damaged_archive(std::string("\x80\0\0\0\x40\0\0\0\0\0\0\0", 12), doc)), "none");
}

}  // namespace
}  // namespace fw::control
