/*
 * Parses the endpoint's answer without I/O. A Cursor walks date text, skipping blanks and
 * comments, and parse_rfc2822_date reads the fields in a fixed order into Unix seconds;
 * parse_retry_after falls back to it when a Retry-After value is not a plain number.
 * classify_answer and failure_outcome map an HTTP status and body, or a transport failure, onto a
 * Sent, Retry or DeadLetter outcome. Persistent4xxTracker keeps a mutex-guarded map of consecutive
 * counted 4xx answers that holds at most one class at a time.
 */
#include "deliver/answer.hpp"

#include <array>
#include <limits>

#include "common/text.hpp"

namespace fw::deliver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII-only case folding; strings of different length fail at once.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Monday is index 0, the numbering the weekday check in parse_rfc2822_date computes.
constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the date text with RFC 2822's folding white space and comments.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  // Skips blanks, line breaks and (nested) comments; true when anything was skipped. An
  // unterminated comment makes the text invalid.
  bool skip_cfws() {
    // Comments nest by depth counting, and a backslash skips the next character, so "\)" does not
    // close one.
    const size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '(') {
        int depth = 0;
        while (i_ < s_.size()) {
          const char d = s_[i_++];
          if (d == '\\' && i_ < s_.size()) ++i_;
          else if (d == '(') ++depth;
          else if (d == ')' && --depth == 0) break;
        }
        // An unterminated comment runs to the end of the text; bad_ stays set and is checked only
        // once the whole date has been read.
        if (depth != 0) bad_ = true;
      } else {
        break;
      }
    }
    // Callers use the result to require a separator, e.g. between day and month.
    return i_ != start;
  }
  // Returns the longest prefix matching pred, empty when the next character does not match.
  std::string_view run(bool (*pred)(char)) {
    const size_t start = i_;
    while (i_ < s_.size() && pred(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<char> peek() const { return i_ < s_.size() ? std::optional<char>(s_[i_]) : std::nullopt; }
  bool at_end() const { return i_ == s_.size(); }
  bool bad() const { return bad_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
  bool bad_ = false;
};

// Two digits exactly.
std::optional<uint32_t> two_digits(Cursor& c) {
  // run takes every digit, so "123" fails rather than being read as 12.
  auto d = c.run(is_digit);
  if (d.size() != 2) return std::nullopt;
  return static_cast<uint32_t>((d[0] - '0') * 10 + (d[1] - '0'));
}

// The zone as an offset east of UTC in seconds.
std::optional<int64_t> zone_offset(Cursor& c) {
  // Numeric form: exactly four digits after the sign; "-0130" gives -(1*3600 + 30*60) = -5400.
  if (c.peek() == '+' || c.peek() == '-') {
    const bool minus = c.peek() == '-';
    c.eat(*c.peek());
    auto d = c.run(is_digit);
    if (d.size() != 4) return std::nullopt;
    const int64_t hh = (d[0] - '0') * 10 + (d[1] - '0');
    const int64_t mm = (d[2] - '0') * 10 + (d[3] - '0');
    if (mm > 59) return std::nullopt;
    const int64_t off = hh * 3600 + mm * 60;
    return minus ? -off : off;
  }
  // An empty run, as at the end of the text, matches no name and no single letter, so the zone is
  // rejected.
  const auto name = c.run(is_alpha);
  struct Named {
    std::string_view name;
    int64_t hours;
  };
  static constexpr Named kNamed[] = {{"UT", 0},   {"GMT", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                     {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& n : kNamed)
    if (iequals(name, n.name)) return n.hours * 3600;
  // The obsolete military zones were defined with the wrong sign; they all mean an unknown
  // zone, taken as UTC. "J" is not one of them.
  if (name.size() == 1 && lower(name[0]) != 'j') return 0;
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> parse_rfc2822_date(std::string_view text) {
  Cursor c(text);
  c.skip_cfws();

  std::optional<size_t> weekday;
  // The weekday is optional and only tried when the text starts with a letter; an unknown name, or
  // one without a following comma, fails.
  if (c.peek() && is_alpha(*c.peek())) {
    const auto name = c.run(is_alpha);
    for (size_t i = 0; i < kWeekdays.size(); ++i)
      if (iequals(name, kWeekdays[i])) weekday = i;
    if (!weekday) return std::nullopt;
    c.skip_cfws();
    if (!c.eat(',')) return std::nullopt;
    c.skip_cfws();
  }

  const auto day_digits = c.run(is_digit);
  // One or two digits only; the range is checked after the whole text is read.
  if (day_digits.empty() || day_digits.size() > 2) return std::nullopt;
  const auto day = static_cast<uint32_t>(*text::parse_u64(day_digits, text::LeadingPlus::Refused));
  // A blank or comment must separate day and month, so "21Oct" fails.
  if (!c.skip_cfws()) return std::nullopt;

  const auto month_name = c.run(is_alpha);
  uint32_t month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (iequals(month_name, kMonths[i])) month = static_cast<uint32_t>(i + 1);
  if (month == 0 || !c.skip_cfws()) return std::nullopt;

  const auto year_digits = c.run(is_digit);
  if (year_digits.size() < 2 || year_digits.size() > 9) return std::nullopt;
  auto year = static_cast<int64_t>(*text::parse_u64(year_digits, text::LeadingPlus::Refused));
  // Two-digit years pivot at 50: "49" gives 2049, "50" gives 1950; a three-digit "115" gives 2015.
  if (year_digits.size() == 2) year += year < 50 ? 2000 : 1900;
  else if (year_digits.size() == 3) year += 1900;
  if (!c.skip_cfws()) return std::nullopt;

  const auto hour = two_digits(c);
  c.skip_cfws();
  if (!hour || !c.eat(':')) return std::nullopt;
  c.skip_cfws();
  const auto minute = two_digits(c);
  if (!minute) return std::nullopt;
  uint32_t second = 0;
  // After the minutes or seconds a blank or comment must come before the zone, so "07:28GMT"
  // fails.
  bool gap = c.skip_cfws();
  if (c.eat(':')) {
    c.skip_cfws();
    const auto s = two_digits(c);
    if (!s) return std::nullopt;
    second = *s;
    gap = c.skip_cfws();
  }
  if (!gap) return std::nullopt;

  const auto offset = zone_offset(c);
  if (!offset) return std::nullopt;
  c.skip_cfws();
  // Trailing text or an unterminated comment anywhere rejects the date.
  if (!c.at_end() || c.bad()) return std::nullopt;

  // Day is checked against the month's length in that year; second 60 admits a leap second.
  if (day < 1 || day > days_in_month(year, month) || *hour > 23 || *minute > 59 || second > 60)
    return std::nullopt;
  const int64_t days = days_from_civil(year, month, day);
  if (weekday) {
    // Days since 1970-01-01: 0 gives 3 (Thursday); -1 gives (−1+7+3)%7 = 2 (Wednesday), the +7
    // keeping pre-1970 days non-negative.
    const int64_t wd = ((days % 7) + 7 + 3) % 7;  // 1970-01-01 was a Thursday (Monday = 0)
    if (static_cast<size_t>(wd) != *weekday) return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 07:28 at +0200 is 05:28 UTC, 7200 seconds less.
  return days * 86400 + *hour * 3600 + *minute * 60 + second - *offset;
}

std::optional<Duration> parse_retry_after(std::string_view raw, Timestamp now) {
  for (char ch : raw) {
    const auto b = static_cast<unsigned char>(ch);
    // Any control byte but tab, or any byte outside ASCII, rejects the value before trimming.
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return std::nullopt;
  }
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
  // A plain number wins first, "+120" included, giving 120 seconds.
  if (auto secs = text::parse_u64(raw, text::LeadingPlus::Allowed)) return Duration::from_secs(*secs);

  const auto at = parse_rfc2822_date(raw);
  if (!at) return std::nullopt;
  // Whole seconds from now until then; a moment at or before now is no delay.
  if (*at <= now.secs) return Duration{};
  uint64_t secs = static_cast<uint64_t>(*at) - static_cast<uint64_t>(now.secs);
  // With a fraction of a second already past now.secs, the time left is under the whole
  // difference, so it is rounded down: at 100 and now 97.3 give 2 seconds.
  if (now.nanos > 0) --secs;
  return Duration::from_secs(secs);
}

Classified classify_answer(long status, std::string_view body, std::optional<Duration> retry_after) {
  if (status >= 200 && status <= 299) {
    // The body is decoded lossily and trimmed; the trimmed text becomes the Sent response or the
    // rejection text.
    const std::string decoded = text::utf8_lossy(body);
    const std::string t(text::trim_unicode_ws(decoded));
    const std::string_view tv = t;
    if (tv.substr(0, 9) == "status=OK") {
      std::optional<uint64_t> rid;
      // Only with a ";" after "status=OK" is the rest read as the report identifier; text that is
      // not a number leaves it empty.
      if (tv.substr(0, 10) == "status=OK;")
        rid = text::parse_u64(text::trim_unicode_ws(tv.substr(10)), text::LeadingPlus::Allowed);
      return {Sent{t, rid}, std::nullopt};
    }
    if (tv.substr(0, 12) == "status=ERROR" || tv.substr(0, 11) == "status=FAIL")
      return {DeadLetter{kReasonRejectedByServer}, t};
    // An unrecognised 2xx body is retried with no delay and no fallback.
    return {Retry{"qoz_body_unrecognized: " + t, std::nullopt, RetryClass::HttpRetry, false}, std::nullopt};
  }
  if (status == 400 || status == 410 || status == 422) return {DeadLetter{kReasonRejectedByServer}, std::nullopt};
  const std::string code = std::to_string(status);
  const bool server_error = status >= 500 && status <= 599;
  // These statuses take the server's Retry-After; only 5xx may go on to the fallback.
  if (status == 401 || status == 403 || status == 404 || status == 408 || status == 409 || status == 429 ||
      server_error)
    return {Retry{"http_" + code, retry_after, RetryClass::HttpRetry, server_error}, std::nullopt};
  // Any other status, 1xx, 3xx, uncounted 4xx or out of range, is retried with no delay and no
  // fallback.
  return {Retry{"http_unexpected_" + code, std::nullopt, RetryClass::HttpRetry, false}, std::nullopt};
}

SendOutcome failure_outcome(FailureKind kind, std::string_view text) {
  const std::string t(text);
  // Each kind yields a retry without a delay that may go to the fallback endpoint.
  switch (kind) {
    case FailureKind::Timeout: return Retry{"timeout", std::nullopt, RetryClass::Timeout, true};
    case FailureKind::Connect: return Retry{"connect: " + t, std::nullopt, RetryClass::NetworkError, true};
    case FailureKind::Request: return Retry{"request: " + t, std::nullopt, RetryClass::NetworkError, true};
    case FailureKind::PayloadRead: return Retry{"request: " + t, std::nullopt, RetryClass::HttpRetry, true};
    case FailureKind::Other: break;
  }
  return Retry{"transport: " + t, std::nullopt, RetryClass::HttpRetry, true};
}

std::optional<Persistent4xxClass> persistent_4xx_class(long status) {
  switch (status) {
    case 401: return Persistent4xxClass::S401;
    case 403: return Persistent4xxClass::S403;
    case 404: return Persistent4xxClass::S404;
    case 409: return Persistent4xxClass::S409;
    case 400:
    case 408:
    case 410:
    case 422:
    case 429: return std::nullopt;
    default: break;
  }
  // 4xx statuses not listed above fall into Other.
  if (status >= 400 && status <= 499) return Persistent4xxClass::Other;
  return std::nullopt;
}

std::string_view name(Persistent4xxClass c) {
  switch (c) {
    case Persistent4xxClass::S401: return "401";
    case Persistent4xxClass::S403: return "403";
    case Persistent4xxClass::S404: return "404";
    case Persistent4xxClass::S409: return "409";
    case Persistent4xxClass::Other: return "other";
  }
  // Reached only for a value outside the enum's named members.
  return "other";
}

metrics::Persistent4xxStatus to_metric(Persistent4xxClass c) {
  switch (c) {
    case Persistent4xxClass::S401: return metrics::Persistent4xxStatus::S401;
    case Persistent4xxClass::S403: return metrics::Persistent4xxStatus::S403;
    case Persistent4xxClass::S404: return metrics::Persistent4xxStatus::S404;
    case Persistent4xxClass::S409: return metrics::Persistent4xxStatus::S409;
    case Persistent4xxClass::Other: return metrics::Persistent4xxStatus::Other;
  }
  return metrics::Persistent4xxStatus::Other;
}

std::optional<Persistent4xxClass> Persistent4xxTracker::observe(long status) {
  std::lock_guard lock(mu_);
  // A 2xx clears every class; statuses that map to no class return before the map is touched.
  if (status >= 200 && status <= 299) {
    counts_.clear();
    return std::nullopt;
  }
  const auto cls = persistent_4xx_class(status);
  if (!cls) return std::nullopt;
  // Erasing the other classes keeps only the current class's run, so 404 ×5 followed by a 401
  // starts the 401 count at 1.
  for (auto it = counts_.begin(); it != counts_.end();) it = it->first == *cls ? std::next(it) : counts_.erase(it);
  uint32_t& n = counts_[*cls];
  // Saturates, so the count never wraps back to 0 and can never report again.
  if (n < std::numeric_limits<uint32_t>::max()) ++n;
  // Reported only on exactly the fifth answer, not on later ones, until a reset starts a new run.
  return n == 5 ? cls : std::nullopt;
}

uint32_t Persistent4xxTracker::count(Persistent4xxClass c) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(c);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace fw::deliver
