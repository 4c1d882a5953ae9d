#include "deliver/request.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "deliver/random.hpp"

namespace fw::deliver {
namespace {

Url url(const char* text) { return Url::parse(text).value(); }

TEST(Multipart, BoundaryIsFourGroupsOfSixteenLowerCaseHexDigits) {
  EXPECT_EQ(multipart_boundary({0, 1, 0xabcdef, UINT64_MAX}),
            "0000000000000000-0000000000000001-0000000000abcdef-ffffffffffffffff");
  const std::regex form("[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}");
  const std::string a = multipart_boundary({random_u64(), random_u64(), random_u64(), random_u64()});
  const std::string b = multipart_boundary({random_u64(), random_u64(), random_u64(), random_u64()});
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

TEST(Multipart, OnePartNamedReportAroundTheArchive) {
  const MultipartFrame f = multipart_frame("b0-b1");
  EXPECT_EQ(f.content_type, "multipart/form-data; boundary=b0-b1");
  EXPECT_EQ(f.preamble,
            "--b0-b1\r\n"
            "Content-Disposition: form-data; name=\"report\"; filename=\"report.tar.gz\"\r\n"
            "Content-Type: application/gzip\r\n"
            "\r\n");
  EXPECT_EQ(f.epilogue, "\r\n--b0-b1--\r\n");
}

TEST(IdempotencyKey, EveryPlaceholderIsReplaced) {
  const Uuid run = Uuid::parse("0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B").value();
  const std::string id = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
  struct Case {
    const char* format;
    std::string expected;
  } cases[] = {
      {"{run_id}", id},
      {"report-{run_id}-{run_id}", "report-" + id + "-" + id},
      {"fixed", "fixed"},
      {"", ""},
      {"{run_id", "{run_id"},
      {"{{run_id}}", "{" + id + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(idempotency_key(c.format, run), c.expected) << c.format;
}

TEST(UserAgent, NamesTheHost) {
  EXPECT_EQ(user_agent(Uuid::parse("0f8b5a2c3d4e4f608a9b0c1d2e3f4a5b").value()),
            "ferrowick/0.1.10 (0f8b5a2c-3d4e-4f60-8a9b-0c1d2e3f4a5b)");
}

TEST(Endpoints, ConfiguredOrBuiltIn) {
  config::SenderConfig cfg;
  // Nothing configured: the brand has no fallback, the family falls back to the legacy port.
  auto brand = select_endpoints(cfg, true);
  EXPECT_EQ(brand.primary.scheme(), "https");
  EXPECT_EQ(brand.primary.path(), "/post");
  EXPECT_EQ(brand.primary.port(), std::nullopt);
  EXPECT_FALSE(brand.fallback);
  auto family = select_endpoints(cfg, false);
  EXPECT_EQ(family.primary.path(), "/post");
  EXPECT_NE(family.primary.host(), brand.primary.host());
  ASSERT_TRUE(family.fallback);
  EXPECT_EQ(family.fallback->scheme(), "https");
  EXPECT_EQ(family.fallback->port(), std::optional<uint16_t>(5224));
  EXPECT_EQ(family.fallback->path(), "/post");
  EXPECT_NE(family.fallback->host(), family.primary.host());

  // A fallback alone is ignored.
  cfg.endpoint_fallback = url("https://backup.example/in");
  EXPECT_FALSE(select_endpoints(cfg, true).fallback);
  EXPECT_NE(select_endpoints(cfg, false).fallback, cfg.endpoint_fallback);

  cfg.endpoint_primary = url("https://main.example/in");
  for (bool brand_flag : {true, false}) {
    auto e = select_endpoints(cfg, brand_flag);
    EXPECT_EQ(e.primary, *cfg.endpoint_primary);
    EXPECT_EQ(e.fallback, cfg.endpoint_fallback);
  }
  cfg.endpoint_fallback.reset();
  EXPECT_FALSE(select_endpoints(cfg, false).fallback);
}

TEST(UrlForLog, HidesUserNameAndPassword) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://collector.example/post", "https://collector.example/post"},
      {"https://user:secret@collector.example/post", "https://***:***@collector.example/post"},
      {"https://token@collector.example:8443/post?x=1", "https://***@collector.example:8443/post?x=1"},
      {"https://:secret@collector.example/post", "https://:***@collector.example/post"},
      {"https://a%40b:p%40ss@collector.example/p@th", "https://***:***@collector.example/p@th"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_log(url(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace fw::deliver
