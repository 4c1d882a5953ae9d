/*
 * Tests the record helpers: hex writing and parsing of SHA-256 digests, conversion of a stored
 * message row into an outbox row and a dead-letter row, and the display texts and cause chains of
 * the store's errors. Parse failures come back as the Database variant of OutboxStoreError, and
 * both row conversions report them. valid_row builds a row both conversions accept, and the
 * failure tests spoil one field of it at a time.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outbox/error.hpp"
#include "outbox/records.hpp"

namespace fw::outbox {
namespace {

TEST(HexSha256, WritesLowerCaseHexMostSignificantDigitFirst) {
  Sha256Digest zero{};
  EXPECT_EQ(hex_sha256(zero), std::string(64, '0'));
  Sha256Digest d{};
  d[0] = 0xAB;
  d[1] = 0xCD;
  // Byte 31 fills the last two digits, and its leading zero is kept, so every byte takes exactly
  // two digits: 0x0f gives "0f" at offset 62.
  d[31] = 0x0f;
  const std::string h = hex_sha256(d);
  EXPECT_EQ(h.substr(0, 4), "abcd");
  EXPECT_EQ(h.substr(62), "0f");
}

TEST(ParseSha256Hex, RoundTripsAndAcceptsEitherCase) {
  Sha256Digest d{};
  // i * 7 + 3 runs from 3 to 220 over the 32 bytes, so no value wraps, and the digits include
  // letters, which is what lets the upper-case copy differ.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string lower = hex_sha256(d);
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(lower, upper);
  auto a = parse_sha256_hex(lower);
  auto b = parse_sha256_hex(upper);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, d);
  EXPECT_EQ(*b, d);
}

TEST(ParseSha256Hex, RefusesBadTextsAsDatabaseErrors) {
  struct Case {
    std::string text;
    std::string expected;  // the whole display text
  };
  const std::string good = std::string(64, 'a');
  // The length is checked before the digits, so a wrong length reports its count and only a
  // 64-byte text reaches the digit check. The two-byte character passes the length test because
  // the count is in bytes. The "+f" case shows that a sign is not taken as part of a digit.
  const Case cases[] = {
      {std::string(63, 'a'), "database error: expected 64 hex chars for sha256, got 63"},
      {"", "database error: expected 64 hex chars for sha256, got 0"},
      {good + "a", "database error: expected 64 hex chars for sha256, got 65"},
      {std::string(10, 'a') + "g" + std::string(53, 'a'), "database error: bad sha256 hex: invalid digit found in string"},
      {"+f" + std::string(62, 'a'), "database error: bad sha256 hex: invalid digit found in string"},
      // 62 ASCII characters and one two-byte character: 64 bytes, not hexadecimal.
      {std::string(62, 'a') + "\xc3\xa9", "database error: bad sha256 hex: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_sha256_hex(c.text);
    ASSERT_FALSE(r) << c.text;
    // Every refused text is reported as the Database variant, not as a separate parse error.
    EXPECT_TRUE(r.error().is<OutboxStoreError::Database>());
    EXPECT_EQ(r.error().to_string(), c.expected);
  }
}

MessageRow valid_row() {
  MessageRow m;
  m.id = "0190a5c2-7b3e-7c4d-8e5f-0123456789ab";
  m.run_id = "0190a5c2-7b3e-7c4d-8e5f-0123456789ac";
  m.payload_path = "/spool/x.tar.gz";
  m.payload_sha256 = std::string(64, 'f');
  m.payload_size = 1234;
  m.idempotency_key = m.run_id;
  m.metadata = "{}";
  m.status = "DeadLetter";
  m.attempts = (int64_t{1} << 32) + 5;  // only the low 32 bits survive
  m.created_at = 77;
  return m;
}

TEST(RowConversion, OutboxRowTakesOverTheColumns) {
  auto r = to_outbox_row(valid_row());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id.to_string(), "0190a5c2-7b3e-7c4d-8e5f-0123456789ab");
  EXPECT_EQ(r->run_id.to_string(), "0190a5c2-7b3e-7c4d-8e5f-0123456789ac");
  EXPECT_EQ(r->payload_size, 1234u);
  // (1 << 32) + 5 keeps its low 32 bits, so 4294967301 becomes 5.
  EXPECT_EQ(r->attempts, 5u);
  EXPECT_EQ(r->created_at, 77);
  // The 64 'f' characters of valid_row parse to 32 bytes of 0xff.
  Sha256Digest all_ff;
  all_ff.fill(0xff);
  EXPECT_EQ(r->payload_sha256, all_ff);
}

TEST(RowConversion, DeadLetterRowDefaultsMissingReasonAndTimes) {
  MessageRow m = valid_row();
  auto r = to_dead_letter_row(m);
  ASSERT_TRUE(r);
  // With no reason, times or last error in the row, the dead-letter row gets "unknown", zero for
  // both times and no last error.
  EXPECT_EQ(r->reason, "unknown");
  EXPECT_EQ(r->dead_lettered_at, 0);
  EXPECT_EQ(r->retain_until, 0);
  EXPECT_EQ(r->last_error, std::nullopt);

  m.dead_letter_reason = "max_age";
  m.dead_lettered_at = 50;
  m.retain_until = 60;
  m.last_error = "max_age";
  r = to_dead_letter_row(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "max_age");
  EXPECT_EQ(r->dead_lettered_at, 50);
  EXPECT_EQ(r->retain_until, 60);
  EXPECT_EQ(r->last_error, "max_age");
}

TEST(RowConversion, IdentifierFailuresAreWordedPerConversion) {
  struct Case {
    void (*spoil)(MessageRow&);
    std::string outbox_prefix;
    std::string dead_letter_prefix;
  };
  // The uuid failures are worded differently by each conversion, while a bad digest gives the same
  // prefix in both.
  const Case cases[] = {
      {[](MessageRow& m) { m.id = "not-a-uuid"; }, "database error: bad id uuid: ", "database error: bad id: "},
      {[](MessageRow& m) { m.run_id = "zz"; }, "database error: bad run_id uuid: ", "database error: bad run_id: "},
      {[](MessageRow& m) { m.payload_sha256 = ""; }, "database error: expected 64 hex chars",
       "database error: expected 64 hex chars"},
  };
  for (const auto& c : cases) {
    MessageRow m = valid_row();
    c.spoil(m);
    auto a = to_outbox_row(m);
    auto b = to_dead_letter_row(m);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    // rfind with position 0 equal to 0 tests that the text starts with the prefix.
    EXPECT_EQ(a.error().to_string().rfind(c.outbox_prefix, 0), 0u) << a.error().to_string();
    EXPECT_EQ(b.error().to_string().rfind(c.dead_letter_prefix, 0), 0u) << b.error().to_string();
  }
}

TEST(OutboxStoreError, DisplayTextsAndCauses) {
  // The id is parsed from upper case, and every message below shows it in lower case.
  const Uuid id = *Uuid::parse("0190A5C2-7B3E-7C4D-8E5F-0123456789AB");
  struct Case {
    OutboxStoreError error;
    std::vector<std::string> chain;  // the display text, then the causes
  };
  // A found owner is printed as None or as Some with the text quoted, its quote and backslash
  // escaped. Only variants with a source, ExportIo and Database, add that source as a second entry
  // in the chain.
  const Case cases[] = {
      {OutboxStoreError::LeaseStolen{id, "me", std::nullopt},
       {"lease stolen on message 0190a5c2-7b3e-7c4d-8e5f-0123456789ab: expected owner me, found None"}},
      {OutboxStoreError::LeaseStolen{id, "me", "o\"ther\\"},
       {"lease stolen on message 0190a5c2-7b3e-7c4d-8e5f-0123456789ab: expected owner me, "
        "found Some(\"o\\\"ther\\\\\")"}},
      {OutboxStoreError::NotFound{id}, {"outbox message not found: 0190a5c2-7b3e-7c4d-8e5f-0123456789ab"}},
      {OutboxStoreError::ExportIo{"No such file or directory (os error 2)"},
       {"dead-letter export I/O failed: No such file or directory (os error 2)",
        "No such file or directory (os error 2)"}},
      {DbError{"database is locked", 5}, {"database error: database is locked", "database is locked"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.chain.front());
    EXPECT_EQ(c.error.into_error().chain(), c.chain);
  }
  // The entry prints the whole chain, so the source shows twice.
  OutboxStoreError db(DbError{"database is locked", 5});
  // The context text comes first, then each entry of the chain, joined by ": ".
  EXPECT_EQ(Error::context("outbox startup_recovery", db.into_error()).to_string(),
            "outbox startup_recovery: database error: database is locked: database is locked");
}

}  // namespace
}  // namespace fw::outbox
