// The manifest read from a report archive: archives written by Python's tarfile as an
// independent writer.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "control/archive_manifest.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace fw::control {
namespace {

// Entries as (name, content) pairs; a name ending in "/" is a directory. `format`: GNU, USTAR
// or PAX.
const char* kWriter = R"PY(
import io, json, sys, tarfile
out, fmt, entries = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
with tarfile.open(out, "w:gz", format=getattr(tarfile, fmt + "_FORMAT")) as t:
    for name, content in entries:
        info = tarfile.TarInfo(name.rstrip("/"))
        if name.endswith("/"):
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        else:
            data = content.encode()
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
)PY";

class ArchiveManifest : public ::testing::Test {
 protected:
  // The archive's bytes.
  std::string archive(const std::vector<std::pair<std::string, std::string>>& entries,
                      const std::string& format = "GNU") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, content] : entries) list.push_back({name, content});
    const std::string path = dir.file("a" + std::to_string(++n) + ".tar.gz");
    auto r = test::run_program("python3", {"-c", kWriter, path, format, list.dump()});
    EXPECT_TRUE(r.exited && r.status == 0) << test::describe(r);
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
  // Of two manifest members, the later one.
  EXPECT_EQ(manifest_of(archive({{"result.json", R"({"manifest":1,"manifest":[]})"}})), "[]");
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

}  // namespace
}  // namespace fw::control
