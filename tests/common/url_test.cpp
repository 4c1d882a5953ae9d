#include "common/url.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace fw {
namespace {

// The component forms a browser's URL object shows.
struct Components {
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;
};

Components components(const Url& u) {
  Components c;
  c.href = u.href();
  c.protocol = std::string(u.scheme()) + ":";
  c.username = u.username();
  c.password = u.password();
  c.hostname = u.host();
  c.port = u.port() ? std::to_string(*u.port()) : "";
  c.host = c.port.empty() ? c.hostname : c.hostname + ":" + c.port;
  c.pathname = u.path();
  auto q = u.query();
  c.search = q && !q->empty() ? "?" + std::string(*q) : "";
  auto f = u.fragment();
  c.hash = f && !f->empty() ? "#" + std::string(*f) : "";
  return c;
}

// Conformance cases this parser does not meet, with the reason. Keyed by input and base.
struct Skip {
  const char* input;
  const char* base;  // nullptr: no base
  const char* reason;
};
const Skip kSkipped[] = {
    // libidn2 applies the IDNA2008 code point rules on top of the UTS #46 mapping; they refuse
    // symbols such as U+2603 SNOWMAN, which UTS #46 (and so a browser) turns into "xn--n3h".
    {"ftp://%e2%98%83", "about:blank", "libidn2 refuses U+2603 (IDNA2008 disallows symbols)"},
    {"https://%e2%98%83", "about:blank", "libidn2 refuses U+2603 (IDNA2008 disallows symbols)"},
};

const Skip* find_skip(const std::string& input, const std::string* base) {
  for (const auto& s : kSkipped) {
    if (input != s.input) continue;
    if ((base == nullptr) != (s.base == nullptr)) continue;
    if (base && *base != s.base) continue;
    return &s;
  }
  return nullptr;
}

// The cases of the web-platform-tests URL suite (see tests/data/urltestdata.LICENSE).
nlohmann::json load_cases() {
  std::ifstream f(FW_TEST_DATA_DIR "/urltestdata.json");
  if (!f) return nullptr;
  std::stringstream ss;
  ss << f.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

// Runs one case; returns an empty string when it matches, else a description of the mismatch.
std::string run_case(const nlohmann::json& tc) {
  const std::string input = tc.at("input").get<std::string>();
  const bool expect_failure = tc.value("failure", false);
  std::optional<Url> base;
  if (tc.contains("base") && !tc.at("base").is_null()) {
    auto b = Url::parse(tc.at("base").get<std::string>());
    if (!b) return expect_failure ? "" : "base does not parse: " + b.error();
    base = *b;
  }
  auto r = Url::parse(input, base ? &*base : nullptr);
  if (expect_failure) return r ? "parsed as " + r->href() + ", expected failure" : "";
  if (!r) return "failed with \"" + r.error() + "\"";
  Components got = components(*r);
  std::string diff;
  auto check = [&](const char* key, const std::string& have) {
    const std::string want = tc.at(key).get<std::string>();
    if (want != have)
      diff += std::string(" ") + key + ": got \"" + have + "\" want \"" + want + "\";";
  };
  check("href", got.href);
  check("protocol", got.protocol);
  check("username", got.username);
  check("password", got.password);
  check("host", got.host);
  check("hostname", got.hostname);
  check("port", got.port);
  check("pathname", got.pathname);
  check("search", got.search);
  check("hash", got.hash);
  // A serialisation parses back to itself.
  auto again = Url::parse(got.href);
  if (!again) diff += " href does not parse again: " + again.error() + ";";
  else if (again->href() != got.href) diff += " href reparses as \"" + again->href() + "\";";
  return diff;
}

TEST(UrlConformance, EveryWptCaseMatchesOrIsListedAsUnsupported) {
  const nlohmann::json cases = load_cases();
  ASSERT_TRUE(cases.is_array()) << "cannot read " FW_TEST_DATA_DIR "/urltestdata.json";
  int total = 0, passed = 0, skipped = 0;
  for (const auto& tc : cases) {
    if (!tc.is_object()) continue;  // comments
    ++total;
    const std::string input = tc.at("input").get<std::string>();
    std::optional<std::string> base;
    if (tc.contains("base") && !tc.at("base").is_null()) base = tc.at("base").get<std::string>();
    const std::string diff = run_case(tc);
    const Skip* skip = find_skip(input, base ? &*base : nullptr);
    if (skip) {
      ++skipped;
      EXPECT_FALSE(diff.empty()) << "listed as unsupported but now passes: " << input;
      continue;
    }
    if (diff.empty()) ++passed;
    else
      ADD_FAILURE() << "input \"" << input << "\" base \"" << base.value_or("<none>") << "\":"
                    << diff;
  }
  std::cout << "WPT URL conformance: " << passed << " of " << total << " cases match ("
            << skipped << " listed as unsupported)\n";
}

struct HostCase {
  const char* input;
  Url::HostKind kind;
  const char* host;
  uint32_t ipv4;                   // checked for Ipv4
  std::array<uint16_t, 8> ipv6;   // checked for Ipv6
};

// The host forms the loopback judgement of endpoint URLs relies on: addresses are recognised
// in every textual form and reduced to numbers, names are lower-cased and never taken for
// addresses by their first characters.
TEST(UrlHost, FormsAreParsedToTheirKindAndValue) {
  using K = Url::HostKind;
  const HostCase cases[] = {
      {"http://127.0.0.1:8080/x", K::Ipv4, "127.0.0.1", 0x7f000001, {}},
      {"http://127.1/", K::Ipv4, "127.0.0.1", 0x7f000001, {}},
      {"http://0x7f.0.0.1/", K::Ipv4, "127.0.0.1", 0x7f000001, {}},
      {"http://0177.0.0.1/", K::Ipv4, "127.0.0.1", 0x7f000001, {}},
      {"http://2130706433/", K::Ipv4, "127.0.0.1", 0x7f000001, {}},
      {"http://127.0.0.1./", K::Ipv4, "127.0.0.1", 0x7f000001, {}},
      {"http://%31%32%37.1/", K::Ipv4, "127.0.0.1", 0x7f000001, {}},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.1/", K::Ipv4, "127.0.0.1", 0x7f000001, {}},
      {"http://10.0.0.1/", K::Ipv4, "10.0.0.1", 0x0a000001, {}},
      {"http://[::1]/", K::Ipv6, "[::1]", 0, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"http://[0:0::1]:9/", K::Ipv6, "[::1]", 0, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"http://[0000:0000:0000:0000:0000:0000:0000:0001]/", K::Ipv6, "[::1]", 0,
       {0, 0, 0, 0, 0, 0, 0, 1}},
      {"http://[::0.0.0.1]/", K::Ipv6, "[::1]", 0, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"http://[::ffff:127.0.0.1]/", K::Ipv6, "[::ffff:7f00:1]", 0,
       {0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}},
      {"http://[1:0:0:2:0:0:0:3]/", K::Ipv6, "[1:0:0:2::3]", 0, {1, 0, 0, 2, 0, 0, 0, 3}},
      {"http://[1:0:0:2:0:0:3:4]/", K::Ipv6, "[1::2:0:0:3:4]", 0, {1, 0, 0, 2, 0, 0, 3, 4}},
      {"http://[1:2:3:4:5:6:0:8]/", K::Ipv6, "[1:2:3:4:5:6:0:8]", 0, {1, 2, 3, 4, 5, 6, 0, 8}},
      {"http://127.example/", K::Domain, "127.example", 0, {}},
      {"http://127.0.0.1.example/", K::Domain, "127.0.0.1.example", 0, {}},
      {"http://localhost/", K::Domain, "localhost", 0, {}},
      {"http://LOCALHOST:80/", K::Domain, "localhost", 0, {}},
      {"http://B\xc3\xbc" "cher.Example/", K::Domain, "xn--bcher-kva.example", 0, {}},
      {"sc://Mixed.Case/", K::Opaque, "Mixed.Case", 0, {}},
      {"sc:///path", K::Empty, "", 0, {}},
      {"file:///etc/hosts", K::Empty, "", 0, {}},
      {"file://localhost/etc/hosts", K::Empty, "", 0, {}},
      {"mailto:someone@example.com", K::None, "", 0, {}},
      {"sc:/path", K::None, "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = Url::parse(c.input);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->host_kind(), c.kind);
    EXPECT_EQ(r->host(), c.host);
    if (c.kind == Url::HostKind::Ipv4) {
      EXPECT_EQ(r->ipv4(), c.ipv4);
    }
    if (c.kind == Url::HostKind::Ipv6) {
      EXPECT_EQ(r->ipv6(), c.ipv6);
    }
  }
}

TEST(UrlParse, SchemeAndHostAreStoredInLowerCase) {
  auto r = Url::parse("HTTPS://User:Pw@Example.COM:443/A/b?Q#F");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->scheme(), "https");
  EXPECT_EQ(r->host(), "example.com");
  EXPECT_EQ(r->username(), "User");
  EXPECT_EQ(r->password(), "Pw");
  EXPECT_EQ(r->port(), std::nullopt);  // the default port is dropped
  EXPECT_EQ(r->port_or_default(), 443);
  EXPECT_EQ(r->path(), "/A/b");
  EXPECT_EQ(r->href(), "https://User:Pw@example.com/A/b?Q#F");
}

TEST(UrlParse, AbsentAndEmptyQueryAndFragmentDiffer) {
  auto none = Url::parse("http://h/p");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->query(), std::nullopt);
  EXPECT_EQ(none->fragment(), std::nullopt);

  auto empty = Url::parse("http://h/p?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query(), std::optional<std::string_view>(""));
  EXPECT_EQ(empty->fragment(), std::optional<std::string_view>(""));
  EXPECT_EQ(empty->href(), "http://h/p?#");

  auto both = Url::parse("http://h/p?a=1#frag?x");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->query(), std::optional<std::string_view>("a=1"));
  EXPECT_EQ(both->fragment(), std::optional<std::string_view>("frag?x"));
}

TEST(UrlParse, PortOrDefault) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"http://h/", 80},      {"https://h/", 443}, {"ws://h/", 80},       {"wss://h/", 443},
      {"ftp://h/", 21},       {"file:///x", 0},    {"sc://h/", 0},        {"http://h:8080/", 8080},
      {"https://h:80/", 80},  {"sc://h:7/", 7},    {"http://h:0/", 0},
  };
  for (const auto& [input, port] : cases) {
    auto r = Url::parse(input);
    ASSERT_TRUE(r) << input;
    EXPECT_EQ(r->port_or_default(), port) << input;
  }
}

TEST(UrlParse, ResolvesAgainstABase) {
  auto base = Url::parse("https://user:pw@example.com:8443/a/b/c?q#f");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"d", "https://user:pw@example.com:8443/a/b/d"},
      {"../d", "https://user:pw@example.com:8443/a/d"},
      {"%2e%2E/./d", "https://user:pw@example.com:8443/a/d"},
      {"/d", "https://user:pw@example.com:8443/d"},
      {"?x", "https://user:pw@example.com:8443/a/b/c?x"},
      {"#g", "https://user:pw@example.com:8443/a/b/c?q#g"},
      {"//other/", "https://other/"},
      {"http://other/", "http://other/"},
      {"", "https://user:pw@example.com:8443/a/b/c?q"},
  };
  for (const auto& [input, href] : cases) {
    auto r = Url::parse(input, &*base);
    ASSERT_TRUE(r) << input << ": " << r.error();
    EXPECT_EQ(r->href(), href) << input;
  }
}

TEST(UrlParse, FailuresCarryAShortReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com/upload", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"//host/path", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://:443/", "empty host"},
      {"http://user@/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"http://h:8o/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://host.09/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1::]/", "invalid IPv6 address"},
      {"http://[::127.0.0.01]/", "invalid IPv6 address"},
      {"http://[example.com]/", "invalid IPv6 address"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://%ff/", "invalid international domain name"},
      {"http://xn--a.example/", "invalid international domain name"},
      {"sc://a b/", "invalid host character"},
      {"sc://a^b/", "invalid host character"},
  };
  for (const auto& [input, reason] : cases) {
    auto r = Url::parse(input);
    ASSERT_FALSE(r) << input << " parsed as " << r->href();
    EXPECT_EQ(r.error(), reason) << input;
  }

  auto opaque = Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  auto rel = Url::parse("other", &*opaque);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error(), "relative URL with a cannot-be-a-base base");
  auto frag = Url::parse("#top", &*opaque);
  ASSERT_TRUE(frag) << frag.error();
  EXPECT_EQ(frag->href(), "mailto:someone@example.com#top");
}

TEST(UrlRedacted, HidesThePasswordOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@example.com/p?q#f", "https://user:***@example.com/p?q#f"},
      {"https://:secret@example.com/", "https://:***@example.com/"},
      {"https://user:p%40ss:w@example.com/", "https://user:***@example.com/"},
      {"sc://user:secret@host", "sc://user:***@host"},
      {"https://user@example.com/", "https://user@example.com/"},
      {"https://user:@example.com/", "https://user@example.com/"},
      {"https://example.com/path:secret@x", "https://example.com/path:secret@x"},
      {"mailto:user:secret@example.com", "mailto:user:secret@example.com"},
  };
  for (const auto& [input, shown] : cases) {
    auto r = Url::parse(input);
    ASSERT_TRUE(r) << input << ": " << r.error();
    EXPECT_EQ(r->redacted(), shown) << input;
    if (!r->password().empty()) {
      EXPECT_EQ(r->redacted().find(r->password()), std::string::npos) << input;
    }
  }
}

}  // namespace
}  // namespace fw
