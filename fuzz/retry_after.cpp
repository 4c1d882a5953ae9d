// The reading of the collection endpoint's answer: the Retry-After value (a number of seconds or
// a date) and the classification of status and body. The input is two bytes of status code
// (taken modulo 1000), eight bytes of "now" in seconds and four of its nanoseconds (both little
// endian), then the Retry-After value up to the first line feed and the body after it.
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "common/time.hpp"
#include "deliver/answer.hpp"
#include "fuzz.hpp"

namespace {

using namespace fw::deliver;

template <class T>
T take(const uint8_t*& data, size_t& size) {
  T v{};
  const size_t n = std::min(size, sizeof v);
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

std::string two(uint32_t v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); }

// A date in the plain form "Www, DD Mon YYYY HH:MM:SS +0000".
std::optional<std::string> format_date(int64_t secs) {
  static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto c = fw::to_civil(fw::Timestamp{secs, 0});
  if (!c || c->year < 0) return std::nullopt;
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const int64_t weekday = ((days % 7) + 7 + 3) % 7;
  std::string year = std::to_string(c->year);
  year.insert(0, 4 - std::min<size_t>(4, year.size()), '0');
  return std::string(kDays[weekday]) + ", " + two(c->day) + " " + kMonths[c->month - 1] + " " + year + " " +
         two(c->hour) + ":" + two(c->minute) + ":" + two(c->second) + " +0000";
}

void check_retry_after(std::string_view raw, fw::Timestamp now) {
  const auto delay = parse_retry_after(raw, now);
  std::string_view t = raw;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);

  // A number of seconds: exactly its value.
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (!digits.empty() && digits.front() != '-' && digits.front() != '+' && ec == std::errc() &&
      end == digits.data() + digits.size()) {
    FW_FUZZ_CHECK(delay && delay->secs == n && delay->nanos == 0);
    return;
  }

  const auto at = parse_rfc2822_date(t);
  if (!at) return;
  // The same moment written plainly reads back the same.
  if (auto plain = format_date(*at)) {
    const auto back = parse_rfc2822_date(*plain);
    if (back != at) std::fprintf(stderr, "%s reads as %lld, not %lld\n", plain->c_str(),
                                 static_cast<long long>(back.value_or(-1)), static_cast<long long>(*at));
    FW_FUZZ_CHECK(back == at);
  }
  bool visible = true;
  for (char ch : raw) visible = visible && (ch == '\t' || (ch >= 0x20 && ch <= 0x7e));
  if (!visible) {
    FW_FUZZ_CHECK(!delay);
    return;
  }
  FW_FUZZ_CHECK(delay && delay->nanos == 0);
  if (*at <= now.secs) FW_FUZZ_CHECK(delay->secs == 0);
  else {
    const uint64_t until = static_cast<uint64_t>(*at) - static_cast<uint64_t>(now.secs);
    FW_FUZZ_CHECK(delay->secs <= until && delay->secs + 1 >= until);
  }
}

void check_classified(long status, std::string_view body, std::optional<fw::Duration> retry_after) {
  const Classified c = classify_answer(status, body, retry_after);
  const bool ok2xx = status >= 200 && status <= 299;
  if (!ok2xx) FW_FUZZ_CHECK(!c.rejection_body);
  if (const auto* sent = std::get_if<Sent>(&c.outcome)) {
    FW_FUZZ_CHECK(ok2xx && sent->server_response);
    FW_FUZZ_CHECK(fw::text::is_valid_utf8(*sent->server_response));
    FW_FUZZ_CHECK(sent->server_response->rfind("status=OK", 0) == 0);
    if (sent->qoz_rid) FW_FUZZ_CHECK(sent->server_response->rfind("status=OK;", 0) == 0);
  } else if (const auto* dead = std::get_if<DeadLetter>(&c.outcome)) {
    FW_FUZZ_CHECK(dead->reason == kReasonRejectedByServer);
    FW_FUZZ_CHECK(ok2xx ? c.rejection_body.has_value() : status == 400 || status == 410 || status == 422);
    if (c.rejection_body) FW_FUZZ_CHECK(fw::text::is_valid_utf8(*c.rejection_body));
  } else {
    const auto& retry = std::get<Retry>(c.outcome);
    // The error becomes the message's stored last_error.
    FW_FUZZ_CHECK(!retry.error.empty() && fw::text::is_valid_utf8(retry.error));
    FW_FUZZ_CHECK(!c.rejection_body);
    if (retry.retry_after) FW_FUZZ_CHECK(retry.retry_after == retry_after && !ok2xx);
    // An answer's retry is of the HTTP class; only a server error goes on to the fallback.
    FW_FUZZ_CHECK(retry.cls == RetryClass::HttpRetry);
    FW_FUZZ_CHECK(retry.fallback == (status >= 500 && status <= 599));
    if (ok2xx) FW_FUZZ_CHECK(retry.error.rfind("qoz_body_unrecognized: ", 0) == 0);
    else FW_FUZZ_CHECK(retry.error.rfind("http_", 0) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const long status = take<uint16_t>(data, size) % 1000;
  fw::Timestamp now;
  now.secs = take<int64_t>(data, size);
  now.nanos = take<uint32_t>(data, size) % 1'000'000'000;
  const std::string_view text = fw::fuzz::text_of(data, size);
  const size_t nl = text.find('\n');
  const std::string_view raw = text.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  check_retry_after(raw, now);
  (void)parse_rfc2822_date(text);
  check_classified(status, body, parse_retry_after(raw, now));
  check_classified(status, body, std::nullopt);
  return 0;
}
