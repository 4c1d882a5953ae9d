#include "deliver/answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fw::deliver {
namespace {

// Wed, 21 Oct 2015 07:28:00 GMT
constexpr int64_t kDate = 1445412480;

TEST(Rfc2822Date, ReadsTheFormsItCovers) {
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", kDate},
      {"21 Oct 2015 07:28:00 GMT", kDate},
      {"Wed, 21 Oct 2015 07:28:00 +0000", kDate},
      {"Wed, 21 Oct 2015 09:28:00 +0200", kDate},
      {"Wed, 21 Oct 2015 03:28:00 EDT", kDate},
      {"Wed, 21 Oct 2015 00:28:00 PDT", kDate},
      {"Wed, 21 Oct 2015 07:28:00 UT", kDate},
      {"Wed, 21 Oct 2015 07:28:00 Z", kDate},
      {"wed, 21 oct 2015 07:28:00 gmt", kDate},
      {"Wed, 21 Oct 2015 07:28 GMT", kDate},
      {"Wed, 21 Oct 15 07:28:00 GMT", kDate},
      {"Wed,21 Oct 2015 07:28:00 GMT", kDate},
      {"  Wed, 21 Oct 2015 07:28:00 GMT (Coordinated Universal Time)  ", kDate},
      {"Thu, 1 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Fri, 31 Dec 1999 23:59:60 GMT", 946684800},
      {"Thu, 01 Jan 1970 00:00:00 -0001", 60},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc2822_date(c.text), std::optional<int64_t>(c.expected)) << c.text;
}

TEST(Rfc2822Date, RefusesOtherForms) {
  for (const char* text : {
           "",
           "Wednesday, 21-Oct-15 07:28:00 GMT",  // RFC 850
           "Wed Oct 21 07:28:00 2015",           // asctime
           "2015-10-21T07:28:00Z",               // ISO 8601
           "2015-10-21",
           "Thu, 21 Oct 2015 07:28:00 GMT",  // wrong weekday
           "Wed, 32 Oct 2015 07:28:00 GMT",
           "Mon, 29 Feb 2100 07:28:00 GMT",
           "Wed, 21 Oct 2015 24:00:00 GMT",
           "Wed, 21 Oct 2015 07:60:00 GMT",
           "Wed, 21 Oct 2015 07:28:00",  // no zone
           "Wed, 21 Oct 2015 07:28:00 +02",
           "Wed, 21 Oct 2015 07:28:00 +0260",
           "Wed, 21 Oct 2015 07:28:00 J",
           "Wed, 21 Oct 2015 07:28:00 CEST",
           "Wed, 21 Oct 2015 07:28:00 GMT x",
           "Wed, 21 Oct 2015 07:28:00 GMT (open comment",
           "Wed 21 Oct 2015 07:28:00 GMT",
           "21 October 2015 07:28:00 GMT",
           "soon",
           "120",
       })
    EXPECT_EQ(parse_rfc2822_date(text), std::nullopt) << text;
}

TEST(RetryAfter, SecondsDatesAndWhatIsIgnored) {
  const Timestamp now{kDate - 3600, 0};
  const Timestamp now_plus{kDate - 3600, 250'000'000};
  struct Case {
    std::string raw;
    Timestamp at;
    std::optional<uint64_t> secs;
  } cases[] = {
      {"120", now, 120},
      {"+120", now, 120},
      {"  120\t", now, 120},
      {"0", now, 0},
      {"18446744073709551615", now, UINT64_MAX},
      {"Wed, 21 Oct 2015 07:28:00 GMT", now, 3600},
      {"Wed, 21 Oct 2015 07:28:00 GMT", now_plus, 3599},
      {" Wed, 21 Oct 2015 07:28:00 GMT ", now, 3600},
      {"Wed, 21 Oct 2015 07:28:00 GMT", Timestamp{kDate, 0}, 0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", Timestamp{kDate + 50, 0}, 0},
      {"18446744073709551616", now, std::nullopt},  // beyond 64 bits
      {"-5", now, std::nullopt},
      {"1.5", now, std::nullopt},
      {"12 0", now, std::nullopt},
      {"++1", now, std::nullopt},
      {"", now, std::nullopt},
      {"soon", now, std::nullopt},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", now, std::nullopt},
      {"Wed Oct 21 07:28:00 2015", now, std::nullopt},
      {"120\r", now, std::nullopt},
      {std::string("12\0", 3), now, std::nullopt},
      {"120\x7f", now, std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT\xc3\xa9", now, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_retry_after(c.raw, c.at);
    if (c.secs) EXPECT_EQ(got, std::optional<Duration>(Duration::from_secs(*c.secs))) << c.raw;
    else EXPECT_EQ(got, std::nullopt) << c.raw;
  }
}

TEST(ClassifyAnswer, EveryRowOfTheTable) {
  const std::optional<Duration> after = Duration::from_secs(120);
  // Every retry an answer gives is of class HttpRetry; only a 5xx may go on to the fallback.
  auto retry = [](std::string error, std::optional<Duration> retry_after, bool fallback) {
    return Retry{std::move(error), retry_after, RetryClass::HttpRetry, fallback};
  };
  struct Case {
    long status;
    std::string body;
    SendOutcome expected;
  } cases[] = {
      {200, "status=OK;12345", Sent{"status=OK;12345", 12345}},
      {200, "  status=OK; 42 \n", Sent{"status=OK; 42", 42}},
      {201, "status=OK", Sent{"status=OK", std::nullopt}},
      {299, "status=OK;abc", Sent{"status=OK;abc", std::nullopt}},
      {200, "status=OK;-1", Sent{"status=OK;-1", std::nullopt}},
      {200, "status=OK;+7", Sent{"status=OK;+7", 7}},
      {200, "status=OK;18446744073709551616", Sent{"status=OK;18446744073709551616", std::nullopt}},
      {200, "status=OKAY", Sent{"status=OKAY", std::nullopt}},
      {200, "status=ERROR: quota", DeadLetter{"rejected_by_server"}},
      {202, "status=FAILED", DeadLetter{"rejected_by_server"}},
      {200, "Status=OK", retry("qoz_body_unrecognized: Status=OK", std::nullopt, false)},
      {200, "", retry("qoz_body_unrecognized: ", std::nullopt, false)},
      {204, " \r\n", retry("qoz_body_unrecognized: ", std::nullopt, false)},
      {200, "lease timeout: network busy",
       retry("qoz_body_unrecognized: lease timeout: network busy", std::nullopt, false)},
      {200, "\xff""status=OK", retry("qoz_body_unrecognized: \xef\xbf\xbdstatus=OK", std::nullopt, false)},
      {400, "status=OK", DeadLetter{"rejected_by_server"}},
      {410, "", DeadLetter{"rejected_by_server"}},
      {422, "", DeadLetter{"rejected_by_server"}},
      {401, "status=OK", retry("http_401", after, false)},
      {403, "", retry("http_403", after, false)},
      {404, "", retry("http_404", after, false)},
      {408, "", retry("http_408", after, false)},
      {409, "", retry("http_409", after, false)},
      {429, "", retry("http_429", after, false)},
      {500, "", retry("http_500", after, true)},
      {503, "", retry("http_503", after, true)},
      {599, "", retry("http_599", after, true)},
      {100, "", retry("http_unexpected_100", std::nullopt, false)},
      {302, "", retry("http_unexpected_302", std::nullopt, false)},
      {304, "", retry("http_unexpected_304", std::nullopt, false)},
      {402, "", retry("http_unexpected_402", std::nullopt, false)},
      {418, "", retry("http_unexpected_418", std::nullopt, false)},
      {451, "", retry("http_unexpected_451", std::nullopt, false)},
      {600, "", retry("http_unexpected_600", std::nullopt, false)},
      {999, "", retry("http_unexpected_999", std::nullopt, false)},
  };
  for (const auto& c : cases) {
    const Classified got = classify_answer(c.status, c.body, after);
    EXPECT_EQ(got.outcome, c.expected) << c.status << " " << c.body;
  }
}

TEST(ClassifyAnswer, ALogicalRejectionHandsBackTheTrimmedBody) {
  EXPECT_EQ(classify_answer(200, " status=ERROR: quota\n", std::nullopt).rejection_body,
            std::optional<std::string>("status=ERROR: quota"));
  EXPECT_EQ(classify_answer(200, "status=OK", std::nullopt).rejection_body, std::nullopt);
  EXPECT_EQ(classify_answer(400, "status=ERROR", std::nullopt).rejection_body, std::nullopt);
}

TEST(FailureOutcome, TextClassAndFallbackByKind) {
  struct Case {
    FailureKind kind;
    Retry expected;
  } cases[] = {
      {FailureKind::Timeout, {"timeout", std::nullopt, RetryClass::Timeout, true}},
      {FailureKind::Connect, {"connect: x", std::nullopt, RetryClass::NetworkError, true}},
      {FailureKind::Request, {"request: x", std::nullopt, RetryClass::NetworkError, true}},
      {FailureKind::PayloadRead, {"request: x", std::nullopt, RetryClass::HttpRetry, true}},
      {FailureKind::Other, {"transport: x", std::nullopt, RetryClass::HttpRetry, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_outcome(c.kind, "x"), SendOutcome(c.expected)) << static_cast<int>(c.kind);
  }
  // The client's text of a time-out is not kept; the words of a text decide nothing.
  EXPECT_EQ(failure_outcome(FailureKind::Timeout, "Operation timed out after 300 ms"),
            failure_outcome(FailureKind::Timeout, ""));
  EXPECT_EQ(std::get<Retry>(failure_outcome(FailureKind::Other, "lease timeout, tls, network")).cls,
            RetryClass::HttpRetry);
}

TEST(Persistent4xx, ClassesOfCountedAnswers) {
  struct Case {
    long status;
    std::optional<std::string> name;
  } cases[] = {{401, "401"}, {403, "403"}, {404, "404"}, {409, "409"}, {402, "other"}, {405, "other"},
               {499, "other"}, {400, std::nullopt}, {408, std::nullopt}, {410, std::nullopt},
               {422, std::nullopt}, {429, std::nullopt}, {200, std::nullopt}, {302, std::nullopt},
               {503, std::nullopt}, {600, std::nullopt}};
  for (const auto& c : cases) {
    auto cls = persistent_4xx_class(c.status);
    EXPECT_EQ(cls ? std::optional<std::string>(std::string(name(*cls))) : std::nullopt, c.name) << c.status;
  }
}

// The statuses fed in, then what each observation returned (the class name when the count
// reached five) and the final counts of 401 and 403.
TEST(Persistent4xx, OnlyTheFifthConsecutiveAnswerOfAClassIsReported) {
  struct Case {
    std::vector<long> statuses;
    std::vector<int> reported_at;  // 0-based positions that returned a class
    uint32_t count401, count403;
  } cases[] = {
      {{401, 401, 401, 401, 401}, {4}, 5, 0},
      {{401, 401, 401, 401, 401, 401, 401}, {4}, 7, 0},
      {{401, 401, 403, 401}, {}, 1, 0},
      {{401, 401, 503, 401, 401, 401}, {5}, 5, 0},
      {{401, 429, 401, 400, 401, 408, 401, 302, 401}, {8}, 5, 0},
      {{401, 401, 401, 401, 200, 401}, {}, 1, 0},
      {{403, 403, 403, 403, 401, 403, 403, 403, 403, 403}, {9}, 0, 5},
      {{418, 451, 402, 405, 499}, {4}, 0, 0},
  };
  for (const auto& c : cases) {
    Persistent4xxTracker t;
    std::vector<int> reported;
    for (size_t i = 0; i < c.statuses.size(); ++i)
      if (t.observe(c.statuses[i])) reported.push_back(static_cast<int>(i));
    EXPECT_EQ(reported, c.reported_at) << ::testing::PrintToString(c.statuses);
    EXPECT_EQ(t.count(Persistent4xxClass::S401), c.count401);
    EXPECT_EQ(t.count(Persistent4xxClass::S403), c.count403);
  }
  Persistent4xxTracker t;
  std::optional<Persistent4xxClass> last;
  for (int i = 0; i < 5; ++i) last = t.observe(404);
  ASSERT_TRUE(last);
  EXPECT_EQ(name(*last), "404");
  EXPECT_EQ(metrics::to_text(to_metric(*last)), "404");
}

}  // namespace
}  // namespace fw::deliver
