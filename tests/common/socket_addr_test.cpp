/*
 * Checks SocketAddr::parse against texts it must accept and texts it must refuse. It also checks
 * to_string's display form, the sockaddr exposed through native and native_len, and equality. Each
 * accepted address is parsed again from its display form and must compare equal; every refused
 * text yields the same error string.
 */
#include "common/socket_addr.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace fw {
namespace {

struct Accepted {
  std::string text;
  bool v4;
  uint16_t port;
  std::string shown;  // to_string()
};

TEST(SocketAddr, AcceptedTexts) {
  // IPv4 must be in full dotted-decimal form; IPv6 needs brackets and may carry a numeric %scope;
  // ports may have leading zeros. The display lowercases hex digits, compresses zero runs and
  // omits scope 0.
  const Accepted cases[] = {
      {"127.0.0.1:9847", true, 9847, "127.0.0.1:9847"},
      {"0.0.0.0:9847", true, 9847, "0.0.0.0:9847"},
      {"127.0.0.1:0", true, 0, "127.0.0.1:0"},
      {"255.255.255.255:65535", true, 65535, "255.255.255.255:65535"},
      {"10.1.2.3:00080", true, 80, "10.1.2.3:80"},  // leading zeros in the port
      {"[::]:9847", false, 9847, "[::]:9847"},
      {"[::1]:9847", false, 9847, "[::1]:9847"},
      {"[0:0:0:0:0:0:0:1]:1", false, 1, "[::1]:1"},
      {"[FE80::1%2]:80", false, 80, "[fe80::1%2]:80"},
      {"[fe80::1%0]:80", false, 80, "[fe80::1]:80"},  // scope 0 is not shown
      {"[fe80::1%4294967295]:80", false, 80, "[fe80::1%4294967295]:80"},
      {"[::ffff:192.0.2.1]:443", false, 443, "[::ffff:192.0.2.1]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = SocketAddr::parse(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->is_v4(), c.v4);
    EXPECT_EQ(r->port(), c.port);
    EXPECT_EQ(r->to_string(), c.shown);
    // The displayed form converts back to the same address.
    auto again = SocketAddr::parse(r->to_string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *r);
  }
}

TEST(SocketAddr, RefusedTexts) {
  // Refused forms include host names, missing, signed or hex ports, blanks, shortened or
  // zero-padded octets, unbracketed IPv6, IPv4 in brackets, empty, named or out-of-range scopes,
  // and ports above 65535.
  const std::string cases[] = {
      "",
      "localhost:9847",
      "0.0.0.0",
      "0.0.0.0:65536",
      "0.0.0.0:99999999999999999999",
      ":9847",
      "127.0.0.1:",
      "127.0.0.1:+80",
      "127.0.0.1:-1",
      "127.0.0.1:0x50",
      " 127.0.0.1:9847",
      "127.0.0.1:9847 ",
      "127.0.0.1 :9847",
      "127.0.0.1: 9847",
      "127.1:9847",           // only full dotted-decimal form
      "127.0.0.01:9847",      // no leading zeros in an octet
      "0x7f.0.0.1:9847",
      "256.0.0.1:9847",
      std::string("127.0.0.1\0:80", 13),
      "::1:9847",             // an IPv6 address needs brackets
      "[::1]",
      "[::1]9847",
      "[::1]:",
      "[::1:9847",
      "[]:9847",
      "[127.0.0.1]:9847",
      "[::1%]:80",
      "[::1%eth0]:80",
      "[::1%4294967296]:80",
      "[::1%-1]:80",
      "[ ::1]:80",
      "[::1]:80x",
      "[::1]:65536",
      "example.com:80",
  };
  for (const auto& c : cases) {
    auto r = SocketAddr::parse(c);
    // r->to_string() in the failure message is evaluated only when the assertion fails, that is,
    // only when r holds a value.
    ASSERT_FALSE(r) << "accepted \"" << c << "\" as " << r->to_string();
    EXPECT_EQ(r.error(), "invalid socket address syntax");
  }
}

TEST(SocketAddr, NativeFormHoldsAddressPortAndScope) {
  auto v4 = SocketAddr::parse("192.0.2.7:8080");
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->native_len(), sizeof(sockaddr_in));
  const auto* sin = reinterpret_cast<const sockaddr_in*>(v4->native());
  EXPECT_EQ(sin->sin_family, AF_INET);
  EXPECT_EQ(ntohs(sin->sin_port), 8080);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0xC0000207u);

  auto v6 = SocketAddr::parse("[fe80::2%7]:53");
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->native_len(), sizeof(sockaddr_in6));
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(v6->native());
  EXPECT_EQ(sin6->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(sin6->sin6_port), 53);
  EXPECT_EQ(sin6->sin6_scope_id, 7u);
  // The first and last address bytes: fe from fe80, and 02 from the trailing ::2.
  EXPECT_EQ(sin6->sin6_addr.s6_addr[0], 0xfe);
  EXPECT_EQ(sin6->sin6_addr.s6_addr[15], 0x02);
}

TEST(SocketAddr, EqualityLooksAtFamilyAddressPortAndScope) {
  auto p = [](const char* t) { return SocketAddr::parse(t).value(); };
  EXPECT_EQ(p("127.0.0.1:80"), p("127.0.0.1:080"));
  EXPECT_NE(p("127.0.0.1:80"), p("127.0.0.1:81"));
  EXPECT_NE(p("127.0.0.1:80"), p("127.0.0.2:80"));
  EXPECT_NE(p("0.0.0.0:80"), p("[::]:80"));
  EXPECT_EQ(p("[::1]:80"), p("[0::1]:80"));
  EXPECT_NE(p("[fe80::1%1]:80"), p("[fe80::1%2]:80"));
}

}  // namespace
}  // namespace fw
