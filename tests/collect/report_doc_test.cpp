/*
 * Tests building the report. merge_outputs reads each regular "<stem>.json" in the preliminary
 * directory into a document keyed by stem, with a "source" member. write_report_document adds a
 * manifest built from the BuildRequest and writes final/result.json. build_report also packs that
 * document into a tar.gz in the spool directory, optionally under a SpaceBudget. Rendered text is
 * checked byte for byte, as is the leniency shown to failed plugins' outputs, which file types
 * count, the nesting limit, the error text, and stopping short of the disk reserve.
 */
#include "collect/report_doc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collect/build.hpp"
#include "collect/disk_space.hpp"
#include "collect/support/collect_support.hpp"
#include "common/fs.hpp"
#include "common/json_write.hpp"

namespace fw::collect {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Fields go year, month, day, hour, minute, second, nanosecond; the dates given here are all
// valid, so the result is used directly.
Timestamp at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned ns) {
  return *from_civil(CivilDateTime{y, mo, d, h, mi, s, ns});
}

Uuid uuid(const char* text) { return *Uuid::parse(text); }

// Fixed identifiers and period so the manifest text can be compared exactly; no plugin reports are
// set, and run_id also appears as the idempotency key.
BuildRequest request(const TempDir& d) {
  BuildRequest req;
  req.period_start = at(2025, 6, 1, 9, 5, 7, 123456789);
  req.period_end = at(2025, 6, 1, 19, 5, 7, 0);
  req.preliminary_dir = d.file("prelim");
  req.final_dir = d.file("final");
  req.spool_dir = d.file("spool");
  req.spool_tmp_dir = d.file("spool/.tmp");
  req.schema_version = "1";
  req.host.host_uuid = uuid("9f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
  req.host.cluster_uuid = uuid("11111111-2222-4333-8444-555555555555");
  req.run_id = uuid("01890a5d-ac96-774b-bcce-b302099a8057");
  return req;
}

// Entries that are not merged: notes.txt, the upper-case x.JSON, ".json" with its empty stem, and
// the directory d.json. The plugin's manifest.json and source.json do not override the built
// manifest and "source". qoz_error.json holds invalid UTF-8.
TEST(ReportDocument, MergedDocumentByteForByte) {
  TempDir d;
  const std::string p = d.file("prelim");
  write_file(p + "/b.json",
             R"({"z":1,"a":{"y":true,"x":null},"big":18446744073709551615,"neg":-9223372036854775808,)"
             R"("huge":123456789012345678901234567890,"f":1.5e10,"g":0.1,"h":1e300,"dup":1,"dup":2,)"
             R"("small":1.5e-07,"e15":1e15,"e16":1e+16,"lo":0.00001,"lower":-0.000001,"whole":2.0,)"
             R"("B":{},"eo":[{},[],[[]]],"s":"a/b\\\"\b\f\n\r"})");
  write_file(p + "/a.json", "  [\"\xc3\xa9\", \"tab\\t\", \"\\u0001\"]\n");
  write_file(p + "/summary.json", "\"text\"");
  write_file(p + "/a.b.json", "42");
  write_file(p + "/source.json", "\"not the marker\"");
  write_file(p + "/manifest.json", "{\"forged\": true}");
  write_file(p + "/qoz_error.json", "{\"a\": \"\xff\"}");
  write_file(p + "/notes.txt", "ignored");
  write_file(p + "/x.JSON", "ignored");
  write_file(p + "/.json", "ignored");
  ASSERT_EQ(mkdir((p + "/d.json").c_str(), 0755), 0);

  BuildRequest req = request(d);
  req.reports = {
      {"a", 0, Duration{1, 999'600'000}, PluginStatus::Ok},
      {"b", 2, Duration{0, 500'000'000}, PluginStatus::FailedRun},
      {"c", std::nullopt, Duration{}, PluginStatus::FailedRun},
  };
  ASSERT_TRUE(write_report_document(req));

  // Members are sorted and a repeated key keeps its last value. "huge" exceeds 64 bits and becomes
  // a float. 1e15 prints as digits with ".0", while 1e16 and -0.000001 print in exponent form.
  // 1.9996 s shows as 1999 ms, a plugin with no exit code has no exit_code member, and the hour of
  // period_start is not padded.
  const std::string expected = R"({
  "a": [
    "é",
    "tab\t",
    "\u0001"
  ],
  "a.b": 42,
  "b": {
    "B": {},
    "a": {
      "x": null,
      "y": true
    },
    "big": 18446744073709551615,
    "dup": 2,
    "e15": 1000000000000000.0,
    "e16": 1e16,
    "eo": [
      {},
      [],
      [
        []
      ]
    ],
    "f": 15000000000.0,
    "g": 0.1,
    "h": 1e300,
    "huge": 1.2345678901234568e29,
    "lo": 0.00001,
    "lower": -1e-6,
    "neg": -9223372036854775808,
    "s": "a/b\\\"\b\f\n\r",
    "small": 1.5e-7,
    "whole": 2.0,
    "z": 1
  },
  "manifest": {
    "cluster_uuid": "11111111-2222-4333-8444-555555555555",
    "daemon_version": "0.1.10",
    "host_uuid": "9f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b",
    "idempotency_key": "01890a5d-ac96-774b-bcce-b302099a8057",
    "period_end": "2025-06-01 19:05:07.0 +00:00:00",
    "period_start": "2025-06-01 9:05:07.123456789 +00:00:00",
    "plugins": [
      {
        "duration_ms": 1999,
        "exit_code": 0,
        "name": "a",
        "status": "Ok"
      },
      {
        "duration_ms": 500,
        "exit_code": 2,
        "name": "b",
        "status": "FailedRun"
      },
      {
        "duration_ms": 0,
        "name": "c",
        "status": "FailedRun"
      }
    ],
    "run_id": "01890a5d-ac96-774b-bcce-b302099a8057",
    "schema_version": "1",
    "source": "ferrowick"
  },
  "qoz_error": {
    "qoz_error_file": {
      "traceback": "qoz_error.json unreadable (read): stream did not contain valid UTF-8"
    }
  },
  "source": "ferrowick",
  "summary": "text"
})";
  EXPECT_EQ(read_file(d.file("final/result.json")), expected);
}

TEST(ReportDocument, EmptyOutputsGiveOnlySourceAndManifest) {
  TempDir d;
  ASSERT_EQ(mkdir(d.file("prelim").c_str(), 0755), 0);
  BuildRequest req = request(d);
  req.host.cluster_uuid.reset();
  auto doc = merge_outputs(req);
  ASSERT_TRUE(doc);
  // merge_outputs alone gives only "source"; the manifest is not part of the merged document.
  EXPECT_EQ(doc->render(), "{\n  \"source\": \"ferrowick\"\n}");
  auto manifest = build_manifest(req);
  // Without a cluster UUID, the manifest leaves the member out rather than writing null.
  EXPECT_FALSE(manifest.contains("cluster_uuid"));
  EXPECT_EQ(manifest["plugins"].dump(), "[]");
}

TEST(ReportDocument, MalformedErrorFileIsMarkedLost) {
  // A truncated object and a byte-order mark both end in a "(parse)" lost marker, where invalid
  // UTF-8 gave "(read)".
  for (const std::string content : {"{", "\xEF\xBB\xBF{\"a\": \"Traceback\"}"}) {
    TempDir d;
    write_file(d.file("prelim/qoz_error.json"), content);
    auto doc = merge_outputs(request(d));
    ASSERT_TRUE(doc) << content;
    const std::string tb = doc->member("qoz_error")["qoz_error_file"]["traceback"].get<std::string>();
    EXPECT_EQ(tb.rfind("qoz_error.json unreadable (parse): ", 0), 0u) << tb;
    // The marker is the only member of "qoz_error".
    EXPECT_EQ(doc->member("qoz_error").size(), 1u);
  }
}

TEST(ReportDocument, OutputsOfFailedPluginsAreReadLeniently) {
  struct Case {
    const char* what;
    std::string file;
    std::string content;
    std::vector<RunReport> reports;
    // Empty: the output is skipped and the merge succeeds; otherwise the start of the error.
    std::string error_prefix;
  };
  // An Ok plugin's unreadable or malformed output fails the merge, while a timed-out or failed
  // plugin's output is skipped. summary.json and cluster-info.json are judged by backend_info's
  // status. White space around a value is allowed, but a byte-order mark or trailing content is
  // not, and 128 levels of nesting is one too many.
  const std::vector<Case> cases = {
      {"unreadable output of an Ok plugin", "x.json", "\xff", {{"x", 0, {}, PluginStatus::Ok}},
       "failed to read {p}/x.json: stream did not contain valid UTF-8"},
      {"unreadable output of a timed-out plugin", "x.json", "\xff", {{"x", std::nullopt, {}, PluginStatus::Timeout}},
       ""},
      {"malformed output of an Ok plugin", "x.json", "{\"a\":", {{"x", 0, {}, PluginStatus::Ok}},
       "failed to parse {p}/x.json as JSON: "},
      {"malformed summary after backend_info failed", "summary.json", "{",
       {{"backend_info", 1, {}, PluginStatus::FailedRun}}, ""},
      {"malformed cluster-info after backend_info failed", "cluster-info.json", "nope",
       {{"backend_info", 1, {}, PluginStatus::FailedRun}}, ""},
      {"malformed summary after backend_info succeeded", "summary.json", "{",
       {{"backend_info", 0, {}, PluginStatus::Ok}}, "failed to parse {p}/summary.json as JSON: "},
      {"trailing content", "x.json", "{} {}", {{"x", 0, {}, PluginStatus::Ok}}, "failed to parse {p}/x.json as JSON: "},
      {"byte-order mark", "x.json", "\xEF\xBB\xBF{}", {{"x", 0, {}, PluginStatus::Ok}},
       "failed to parse {p}/x.json as JSON: "},
      {"byte-order mark of a failed plugin", "x.json", "\xEF\xBB\xBF{}", {{"x", 1, {}, PluginStatus::FailedRun}},
       ""},
      {"surrounding white space", "x.json", " \t\r\n{}\n\r\t ", {{"x", 0, {}, PluginStatus::Ok}}, ""},
      {"127 levels", "x.json", std::string(127, '[') + std::string(127, ']'), {{"x", 0, {}, PluginStatus::Ok}}, ""},
      {"128 levels", "x.json", std::string(128, '[') + std::string(128, ']'), {{"x", 0, {}, PluginStatus::Ok}},
       "failed to parse {p}/x.json as JSON: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_file(d.file("prelim/") + c.file, c.content);
    BuildRequest req = request(d);
    req.reports = c.reports;
    auto doc = merge_outputs(req);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(doc) << c.what << ": " << doc.error().to_string();
      // Only these two passing cases keep x; in the others x is skipped, leaving "source" alone.
      if (c.what == std::string("127 levels") || c.what == std::string("surrounding white space"))
        EXPECT_TRUE(doc->contains("x")) << c.what;
      else EXPECT_EQ(doc->size(), 1u) << c.what;
    } else {
      ASSERT_FALSE(doc) << c.what;
      std::string prefix = c.error_prefix;
      // {p} stands for the preliminary directory in the expected text.
      prefix.replace(prefix.find("{p}"), 3, req.preliminary_dir);
      EXPECT_EQ(doc.error().to_string().rfind(prefix, 0), 0u) << c.what << ": " << doc.error().to_string();
    }
  }
}

// Every "*.json" entry that is a regular file, symbolic links followed, is merged; anything else
// is left out without failing the report, whichever plugin it belongs to.
TEST(ReportDocument, OutputsAreRegularFilesWithLinksFollowed) {
  enum class Kind { Link, Fifo, LinkToDirectory, LinkToFifo, DanglingLink };
  struct Case {
    const char* what;
    Kind kind;
    std::string file;
    PluginStatus status;
    bool merged;  // true: the member holds the linked file's content; false: it is left out
  };
  // One link case and the FIFO case use the shared error file's name in place of a plugin output.
  const std::vector<Case> cases = {
      {"link to a regular file", Kind::Link, "x.json", PluginStatus::Ok, true},
      {"link to a regular file of a failed plugin", Kind::Link, "x.json", PluginStatus::FailedRun, true},
      {"FIFO", Kind::Fifo, "x.json", PluginStatus::Ok, false},
      {"FIFO of a failed plugin", Kind::Fifo, "x.json", PluginStatus::Timeout, false},
      {"link to a directory", Kind::LinkToDirectory, "x.json", PluginStatus::Ok, false},
      {"link to a FIFO", Kind::LinkToFifo, "x.json", PluginStatus::Ok, false},
      {"dangling link", Kind::DanglingLink, "x.json", PluginStatus::Ok, false},
      {"the shared error file as a FIFO", Kind::Fifo, "qoz_error.json", PluginStatus::Ok, false},
      {"the shared error file as a link", Kind::Link, "qoz_error.json", PluginStatus::Ok, true},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_file(d.file("outside/x.json"), R"({"linked": 1})");
    ASSERT_EQ(mkfifo(d.file("outside/fifo").c_str(), 0644), 0);
    write_file(d.file("prelim/y.json"), "2");
    const std::string path = d.file("prelim/") + c.file;
    const char* target = nullptr;
    switch (c.kind) {
      case Kind::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
      case Kind::Link: target = "outside/x.json"; break;
      case Kind::LinkToDirectory: target = "outside"; break;
      case Kind::LinkToFifo: target = "outside/fifo"; break;
      case Kind::DanglingLink: target = "outside/missing"; break;
    }
    if (target) {
      ASSERT_EQ(symlink(d.file(target).c_str(), path.c_str()), 0);
    }
    BuildRequest req = request(d);
    // An Ok plugin gets exit code 0, others none; y is a plain Ok plugin whose output must be
    // merged in every case.
    req.reports = {{"x", c.status == PluginStatus::Ok ? std::optional<int32_t>(0) : std::nullopt, {}, c.status},
                   {"y", 0, {}, PluginStatus::Ok}};
    auto doc = merge_outputs(req);
    ASSERT_TRUE(doc) << c.what << ": " << doc.error().to_string();
    const std::string stem = *fs::file_stem(c.file);
    if (c.merged) {
      EXPECT_EQ(doc->member(stem), nlohmann::json::parse(R"({"linked": 1})")) << c.what;
    } else {
      EXPECT_FALSE(doc->contains(stem)) << c.what;
    }
    // A refused entry never fails the report or keeps the other outputs out.
    EXPECT_EQ(doc->member("y"), 2) << c.what;
  }
}

// A few megabytes of plugin output with every feature of the text form: keys out of order and
// repeated, escapes and raw UTF-8, integers at the edges of 64 bits, floats, empty and nested
// containers, white space between all tokens.
std::string assorted_output(size_t target_bytes) {
  // A xorshift generator with a fixed seed, so the text is the same on every run.
  uint64_t state = 88172645463325252ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::vector<std::string> keys = {R"("name")", R"("version")", R"("size")",     R"("z")",   R"("a")",
                                         R"("")",     R"("\u00e9t\u00e9")", "\"\xc3\xa9\"", R"("a\u0000b")",
                                         R"("a")",    R"("~")",           R"("A")",        R"("dup")", R"("dup")"};
  const std::vector<std::string> scalars = {
      "0", "-0", "7", "-42", "9223372036854775807", "-9223372036854775808", "18446744073709551615",
      "18446744073709551616", "-9223372036854775809", "0.1", "1e300", "-0.0", "1.5e-7", "1E5", "2.50", "1e-5",
      "123456789012345678901234567890", "true", "false", "null", R"("")", R"("plain text")",
      R"("esc \" \\ \/ \b\f\n\r\t \u0001 \u001f")", "\"\\ud83d\\ude00 \xf0\x9f\x98\x80 \xc3\xa9 \x7f\"",
      R"("\u00E9\u2028\u007f")", "{}", "[]", "[[]]", R"({"k":{}})"};
  const char* spaces[] = {"", " ", "\n", "\t", "\r\n  "};
  auto ws = [&] { return std::string(spaces[next() % 5]); };
  std::string out = "[";
  // Up to depth 6, one pick in ten opens an array of 0 to 3 values and two in ten an object of 0
  // to 6 members; everything else, and anything deeper, is a scalar.
  std::function<void(int)> value = [&](int depth) {
    const uint64_t pick = next() % 10;
    if (depth < 6 && pick == 0) {
      out += "[" + ws();
      const int n = static_cast<int>(next() % 4);
      for (int i = 0; i < n; ++i) {
        if (i) out += "," + ws();
        value(depth + 1);
      }
      out += ws() + "]";
    } else if (depth < 6 && pick <= 2) {
      out += "{" + ws();
      const int n = static_cast<int>(next() % 7);
      for (int i = 0; i < n; ++i) {
        if (i) out += "," + ws();
        out += keys[next() % keys.size()] + ws() + ":" + ws();
        value(depth + 1);
      }
      out += ws() + "}";
    } else {
      out += scalars[next() % scalars.size()];
    }
  };
  // Each top-level element is an object with "dup" given twice, and elements are added until the
  // text reaches the target size.
  for (size_t i = 0; out.size() < target_bytes; ++i) {
    if (i) out += "," + ws();
    out += "{\"name\":\"package-" + std::to_string(i) + "\",\"dup\":1,\"value\":";
    value(1);
    out += ",\"dup\":" + ws();
    value(1);
    out += ",\"tail\":";
    value(1);
    out += "}";
  }
  return out + "]";
}

TEST(ReportDocument, LargeOutputMergesToTheSameBytesAsATree) {
  const std::string text = assorted_output(3 << 20);
  TempDir d;
  write_file(d.file("prelim/inventory.json"), text);
  write_file(d.file("prelim/deep.json"), std::string(125, '[') + "{\"b\":1,\"a\":[]}" + std::string(125, ']'));  // 127 levels
  BuildRequest req = request(d);
  req.reports = {{"inventory", 0, {}, PluginStatus::Ok}, {"deep", 0, {}, PluginStatus::Ok}};
  auto doc = merge_outputs(req);
  ASSERT_TRUE(doc) << doc.error().to_string();

  // The expected document is built with the library: "source" plus both outputs, as merge_outputs
  // should produce.
  nlohmann::json expected = nlohmann::json::object();
  expected["source"] = "ferrowick";
  expected["inventory"] = nlohmann::json::parse(text);
  expected["deep"] = nlohmann::json::parse(read_file(d.file("prelim/deep.json")));
  const std::string rendered = doc->render();
  // The sizes are compared first so a mismatch reports two numbers, and EXPECT_TRUE below avoids
  // printing megabytes of text.
  ASSERT_EQ(rendered.size(), json::dump(expected, 2).size());
  EXPECT_TRUE(rendered == json::dump(expected, 2));
  EXPECT_EQ(doc->member("inventory"), expected["inventory"]);
}

TEST(ReportDocument, MissingPreliminaryDirectoryFailsTheBuild) {
  TempDir d;
  auto built = build_report(request(d));
  ASSERT_FALSE(built);
  // The OS error text appears three times, as each layer adds its context around the one below.
  EXPECT_EQ(built.error().into_error().to_string(),
            "merge failed: preliminary directory not readable: No such file or directory (os error 2): "
            "preliminary directory not readable: No such file or directory (os error 2): "
            "No such file or directory (os error 2)");
}

TEST(ReportDocument, LinkInTheDocumentsPlaceIsReplacedNotWrittenThrough) {
  TempDir d;
  write_file(d.file("prelim/a.json"), "1");
  write_file(d.file("victim"), "keep me");
  std::filesystem::create_directories(d.file("final"));
  // A link to victim stands where the document goes.
  ASSERT_EQ(symlink(d.file("victim").c_str(), d.file("final/result.json").c_str()), 0);
  BuildRequest req = request(d);
  req.reports = {{"a", 0, {}, PluginStatus::Ok}};
  auto built = build_report(req);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(read_file(d.file("victim")), "keep me");
  struct stat st {};
  ASSERT_EQ(lstat(d.file("final/result.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  const std::string document = read_file(d.file("final/result.json"));
  EXPECT_EQ(nlohmann::json::parse(document)["a"], 1);
  // tar -xzOf writes the archive's ./result.json to standard output, which must match the document
  // on disk.
  auto packed = test::run_command({"tar", "-xzOf", built->tarball_path, "./result.json"});
  EXPECT_EQ(packed.status, 0);
  EXPECT_EQ(packed.out, document);
}

// A build never writes a file system below its reserve: the document and the archive each stop
// where their next write would cross it, the archive's partial file is removed, and the budget
// names the file system.
TEST(ReportDocument, TheBuildStopsWhereAWriteWouldCrossTheReserve) {
  constexpr uint64_t R = 1 << 20;
  struct Case {
    const char* what;
    uint64_t final_room, spool_room;  // free above the reserve before the build
    std::string stopped_on;           // empty: the build fits
    std::string error_prefix;
  };
  // The 800000-byte blob does not fit in 300000 bytes of room. For the archive, the blob's random
  // characters keep the compressed entry far above 200000.
  const Case cases[] = {
      {"the document does not fit", 300000, 4 << 20, "/final", "write result.json failed: low disk space on /final: "},
      {"the archive does not fit", 4 << 20, 200000, "/spool", "tar failed: write tar entry "},
      {"both fit", 4 << 20, 4 << 20, "", ""},
  };
  std::mt19937 random(7);
  std::string blob(800000, ' ');
  for (char& c : blob) c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[random() % 64];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_file(d.file("prelim/a.json"), "{\"blob\": \"" + blob + "\"}");
    BuildRequest req = request(d);
    req.reports = {{"a", 0, {}, PluginStatus::Ok}};
    // Each of the two directories on a file system of its own, whose use is what lies in it.
    std::map<std::string, uint64_t> peak;
    // final and spool are each a device of their own, with free = R + room - used, where used is
    // measured by tree_bytes and floored at 0. peak keeps the largest use seen. Any other path is
    // unguarded device 3 with 1 TiB free.
    auto probe = [&](const std::string& path) -> Result<fs::FsSpace, int> {
      for (const auto& [root, device, room] : {std::tuple{d.file("final"), 1, c.final_room},
                                               std::tuple{d.file("spool"), 2, c.spool_room}}) {
        if (path.rfind(root, 0) != 0) continue;
        const uint64_t used = tree_bytes(root);
        peak[root] = std::max(peak[root], used);
        return fs::FsSpace{static_cast<uint64_t>(device), device == 1 ? "/final" : "/spool",
                           used >= R + room ? 0 : R + room - used};
      }
      return fs::FsSpace{3, "/other", uint64_t{1} << 40};
    };
    SpaceBudget budget(probe, R, {1, 2});
    auto built = build_report(req, &budget);
    if (c.stopped_on.empty()) {
      ASSERT_TRUE(built) << built.error().to_string();
      EXPECT_FALSE(budget.stopped());
      continue;
    }
    ASSERT_FALSE(built);
    const std::string error = built.error().into_error().to_string();
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    EXPECT_NE(error.find(" failed: low disk space on " + c.stopped_on + ": "), std::string::npos) << error;
    ASSERT_TRUE(budget.stopped());
    EXPECT_EQ(budget.stopped()->mount_point, c.stopped_on);
    const std::string root = d.file(c.stopped_on == "/final" ? "final" : "spool");
    // Use never went past the room above the reserve, so no write crossed it.
    EXPECT_LE(peak[root], (c.stopped_on == "/final" ? c.final_room : c.spool_room)) << root;
    // The archive's partial file in the temp directory is removed.
    EXPECT_TRUE(test::list_dir(d.file("spool/.tmp")).empty());
    // No finished archive named after the run id is left in the spool.
    EXPECT_FALSE(test::file_exists(d.file("spool/01890a5d-ac96-774b-bcce-b302099a8057.tar.gz")));
  }
}

TEST(ReportDocument, PeriodTimeText) {
  // The hour is not padded, while the fraction keeps at least one digit and drops trailing zeros.
  EXPECT_EQ(format_period_time(at(2025, 6, 1, 9, 5, 7, 123456789)), "2025-06-01 9:05:07.123456789 +00:00:00");
  EXPECT_EQ(format_period_time(at(2025, 6, 1, 19, 5, 7, 500000000)), "2025-06-01 19:05:07.5 +00:00:00");
  EXPECT_EQ(format_period_time(at(2025, 6, 1, 0, 0, 0, 0)), "2025-06-01 0:00:00.0 +00:00:00");
  // The year is padded to four digits, and 10 ns prints as .00000001.
  EXPECT_EQ(format_period_time(at(987, 12, 31, 23, 59, 59, 10)), "0987-12-31 23:59:59.00000001 +00:00:00");
}

}  // namespace
}  // namespace fw::collect
