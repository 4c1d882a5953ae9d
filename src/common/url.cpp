// The WHATWG basic URL parser (no state override), the host parsers and the URL serialiser.
//
// The parser works on UTF-8 bytes rather than code points. That is equivalent everywhere a
// component is percent-encoded, because every percent-encode set holds all code points above
// U+007E, so a multi-byte character is encoded byte by byte either way. Only hosts of special
// URLs look at characters: they are percent-decoded, checked as UTF-8 and handed to libidn2.
#include "common/url.hpp"

#include <idn2.h>

#include <utility>

#include "common/text.hpp"

namespace fw {

namespace {

// Refusal reasons: parse functions copy one into the std::string error of their Result, while
// domain_to_ascii returns the pointer itself and nullptr for success.
constexpr const char* kNoBase = "relative URL without a base";
constexpr const char* kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadIdn = "invalid international domain name";
constexpr const char* kBadDomainChar = "invalid domain character";
constexpr const char* kBadHostChar = "invalid host character";
constexpr const char* kTooLong = "URL too long";

// Component offsets are 32-bit; percent-encoding at most triples an input, so this bound keeps
// every serialisation well inside that range.
constexpr size_t kMaxInput = size_t{1} << 28;

// Percent-encode sets as bit flags per byte.
enum : uint8_t {
  // One bit per set, so a single table byte answers all six. The sets nest as make_encode_table
  // builds them: C0 lies within fragment and query, query within special-query and path, path
  // within userinfo.
  kC0Set = 1,
  kFragmentSet = 2,
  kQuerySet = 4,
  kSpecialQuerySet = 8,
  kPathSet = 16,
  kUserinfoSet = 32,
};

// Built at compile time. Every byte above 0x7E, so every byte of a multi-byte UTF-8 character, is
// in the C0 set and hence in all sets. Example: a space (0x20) is in the fragment, query, path and
// userinfo sets but not the C0 set.
constexpr std::array<uint8_t, 256> make_encode_table() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    bool c0 = b < 0x20 || b > 0x7E;
    bool fragment = c0 || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    bool query = c0 || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    bool special_query = query || b == '\'';
    bool path = query || b == '?' || b == '`' || b == '{' || b == '}';
    bool userinfo = path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
                    (b >= '[' && b <= '^') || b == '|';
    t[b] = (c0 ? kC0Set : 0) | (fragment ? kFragmentSet : 0) | (query ? kQuerySet : 0) |
           (special_query ? kSpecialQuerySet : 0) | (path ? kPathSet : 0) |
           (userinfo ? kUserinfoSet : 0);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kEncode = make_encode_table();

// Writes upper-case hex: byte 0x20 with kPathSet becomes "%20", while 'a' is copied as it stands.
void percent_encode_byte(std::string& out, unsigned char b, uint8_t set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (kEncode[b] & set) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  } else {
    out += static_cast<char>(b);
  }
}

void percent_encode(std::string& out, std::string_view in, uint8_t set) {
  for (char c : in) percent_encode_byte(out, static_cast<unsigned char>(c), set);
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII only, so UTF-8 lead and continuation bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ASCII case-insensitive comparison, used for "%2e" dot segments and "xn--" labels.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A '%' not followed by two hex digits stays literal ("%4", "%zz"); "%41" becomes 'A'. Decoding
// can yield any byte, NUL included, which domain_to_ascii then checks.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(text::hex_value(in[i + 1]) * 16 + text::hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Bytes refused in every host; since all of them are ASCII, bytes of multi-byte UTF-8 characters
// never match.
bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains are stricter than opaque hosts: they also refuse all C0 controls, '%' and DEL.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// -1 for schemes without a default (file and every non-special scheme); the port state drops a
// port equal to the default, and port_or_default falls back to it.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// ---- IPv4 -------------------------------------------------------------------------------

// Parses one dotted part in decimal, octal (leading 0) or hexadecimal (leading 0x); values
// are saturated well above 2^32 so that overlong inputs still compare as too large.
bool parse_ipv4_number(std::string_view s, uint64_t& out) {
  // Empty parts are refused, but "0x" alone leaves nothing after the prefix and gives 0. "010" is
  // octal 8, "08" is refused, "0x7F" is 127. The 2^40 cap keeps v * 16 + 15 far from uint64_t
  // overflow.
  if (s.empty()) return false;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return false;
      d = text::hex_value(c);
    } else {
      if (!is_digit(c) || c - '0' >= radix) return false;
      d = c - '0';
    }
    v = v * radix + d;
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;
  }
  out = v;
  return true;
}

// One trailing dot is ignored. A last label of only digits answers true, and so does one that
// parses as an IPv4 number such as "0x1f", so "a.0x1f" is sent to parse_ipv4 and refused there
// instead of becoming a domain. "" and "." give false.
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // the lone part was empty
  }
  size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

bool parse_ipv4(std::string_view s, uint32_t& out) {
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  uint64_t numbers[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (count == 4) return false;
    if (!parse_ipv4_number(part, numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return false;
  uint64_t last = numbers[count - 1];
  if (last >= (uint64_t{1} << (8 * (5 - count)))) return false;
  uint64_t v = last;
  for (size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  out = static_cast<uint32_t>(v);
  return true;
}

// Most significant byte first, in plain decimal.
std::string serialize_ipv4(uint32_t a) {
  std::string s;
  for (int i = 3; i >= 0; --i) {
    s += std::to_string((a >> (8 * i)) & 0xFF);
    if (i) s += '.';
  }
  return s;
}

// ---- IPv6 -------------------------------------------------------------------------------

bool parse_ipv6(std::string_view in, std::array<uint16_t, 8>& address) {
  // Zeroed first so that pieces never written read as 0 and the compression swap leaves zeros in
  // the gap.
  address = {};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = in.size();
  // -1 past the end serves as the end-of-input mark in every comparison below.
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading ':' must start "::"; compress records the piece index where the zero run belongs.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    // A second "::" is refused.
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    int length = 0;
    // At most four hex digits per piece; a fifth leaves a digit at p, which the checks below
    // refuse as neither '.', ':' nor the end.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + text::hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= length;
      if (piece > 6) return false;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return false;
        }
        if (!is_digit(at(p))) return false;
        while (is_digit(at(p))) {
          int d = at(p) - '0';
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return false;
          else v4 = v4 * 10 + d;
          if (v4 > 255) return false;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return false;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after compress to the end, last first, so the zeros fill the gap.
  // Example "1::2": address is 1, 2, 0... with compress 1 and piece 2; one swap of address[7] and
  // address[1] gives 1, 0, 0, 0, 0, 0, 0, 2. Without "::" exactly eight pieces are needed.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

// best_len starts at 1, so only runs of two or more count, and the strict '>' keeps the first of
// equal runs. Example 1,0,0,2,0,0,0,3 compresses the run at 4 and gives "[1:0:0:2::3]"; all zeros
// give "[::]".
std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool started = false;
    // Leading zeros of a piece are dropped; shift == 0 still prints "0" for a zero piece.
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (a[i] >> shift) & 0xF;
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts ------------------------------------------------------------------------------

struct Host {
  // text is what the URL's href holds; ipv4 and ipv6 carry meaning only for the matching kind.
  Url::HostKind kind = Url::HostKind::None;
  std::string text;  // serialised form
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};
};

using HostResult = Result<Host, std::string>;

// Returns nullptr on success (with `result` set) or the reason of the refusal.
const char* domain_to_ascii(const std::string& domain, std::string& result) {
  // A pure-ASCII domain with no label starting "xn--" (any case) skips libidn2 and is only
  // lower-cased; anything else goes through idn2_lookup_u8 with NFC normalisation and
  // non-transitional processing.
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool has_alabel = false;
  if (ascii) {
    size_t start = 0;
    // Visits the start of each label: offset 0 and the byte after every dot.
    while (start <= domain.size()) {
      if (domain.size() - start >= 4 && iequals(std::string_view(domain).substr(start, 4), "xn--"))
        has_alabel = true;
      size_t dot = domain.find('.', start);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  if (ascii && !has_alabel) {
    result = domain;
    for (char& c : result) c = lower(c);
  } else {
    // libidn2 works on NUL-terminated text; an embedded NUL is refused below anyway.
    if (domain.find('\0') != std::string::npos) return kBadDomainChar;
    if (!text::is_valid_utf8(domain)) return kBadIdn;
    uint8_t* out = nullptr;
    // libidn2 allocates the output; it is copied into result and freed with idn2_free.
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), &out,
                            IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return kBadIdn;
    result = reinterpret_cast<const char*>(out);
    idn2_free(out);
    if (result.empty()) return kBadIdn;
  }
  // Applied to the final ASCII form of both branches. Example: "exa%20mple" decodes to "exa mple",
  // takes the ASCII branch and is refused for the space.
  for (char c : result)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return kBadDomainChar;
  return nullptr;
}

// Opaque hosts are not percent-decoded and '%' is allowed; after the forbidden-byte check every
// remaining byte outside ASCII printables is encoded with the C0 set. Empty input gives the Empty
// kind.
HostResult parse_opaque_host(std::string_view in) {
  for (char c : in)
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::string(kBadHostChar);
  Host h;
  h.kind = in.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque;
  percent_encode(h.text, in, kC0Set);
  return h;
}

// Order of tries: brackets mean IPv6; hosts of non-special schemes are opaque; special hosts are
// percent-decoded, run through IDNA, then read as IPv4 when the last label is numeric, else kept
// as a domain.
HostResult parse_host(std::string_view in, bool opaque) {
  Host h;
  if (!in.empty() && in.front() == '[') {
    // "[" alone fails the ']' check; "[]" reaches parse_ipv6 with no pieces and fails there.
    if (in.back() != ']' || in.size() < 2) return std::string(kBadIpv6);
    if (!parse_ipv6(in.substr(1, in.size() - 2), h.ipv6)) return std::string(kBadIpv6);
    h.kind = Url::HostKind::Ipv6;
    h.text = serialize_ipv6(h.ipv6);
    return h;
  }
  if (opaque) return parse_opaque_host(in);
  std::string ascii;
  if (const char* why = domain_to_ascii(percent_decode(in), ascii)) return std::string(why);
  if (ends_in_a_number(ascii)) {
    if (!parse_ipv4(ascii, h.ipv4)) return std::string(kBadIpv4);
    h.kind = Url::HostKind::Ipv4;
    h.text = serialize_ipv4(h.ipv4);
    return h;
  }
  h.kind = Url::HostKind::Domain;
  h.text = std::move(ascii);
  return h;
}

// ---- paths ------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  // A letter followed by ':' or '|', as in "C:" or "c|".
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The drive letter must end the string or be followed by '/', '\\', '?' or '#'.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Whether the first segment of a serialised path is a drive letter such as "C:".
bool first_segment_is_normalized_drive(std::string_view path) {
  return path.size() >= 3 && path[0] == '/' && is_alpha(path[1]) && path[2] == ':' &&
         (path.size() == 3 || path[3] == '/');
}

// Matching is case-insensitive, so "%2E" and, in is_double_dot, "%2E%2e" count as dot segments.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// The URL record while it is being built. A non-opaque path is kept serialised ("/a/b"): each
// segment is preceded by a slash and segments never contain one.
class UrlParser {
 public:
  // Username and password are stored already percent-encoded with the userinfo set.
  std::string scheme, username, password;
  Host host;  // kind None: no host
  std::optional<uint16_t> port;
  bool opaque_path = false;
  std::string path;
  std::optional<std::string> query, fragment;

  // Cached by set_scheme; assigning scheme any other way would leave it stale.
  bool special_scheme = false;

  bool special() const { return special_scheme; }
  void set_scheme(std::string_view s) {
    scheme = s;
    special_scheme = is_special_scheme(scheme);
  }

  // Reads the base's href slices, which are already encoded, so they are copied as stored.
  void copy_authority(const Url& b) {
    username = b.username();
    password = b.password();
    copy_host(b);
    port = b.port_;
  }
  void copy_host(const Url& b) {
    host.kind = b.host_kind_;
    host.text = b.host();
    host.ipv4 = b.ipv4_;
    host.ipv6 = b.ipv6_;
  }
  void copy_query(const Url& b) {
    if (auto q = b.query()) query = std::string(*q);
    else query.reset();
  }

  bool path_empty() const { return path.empty(); }
  // Drops the last segment: "/a/b" becomes "/a", "/a" becomes "", and an empty path is left alone.
  // A file path that is just a drive ("/C:") is kept.
  void shorten_path() {
    if (scheme == "file" && path.size() == 3 && first_segment_is_normalized_drive(path)) return;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.erase(slash);
  }
  void push_segment(std::string_view seg) {
    path += '/';
    path += seg;
  }

  Result<Url, std::string> run(std::string_view raw, const Url* base);
  Url finish() const;
};

Result<Url, std::string> UrlParser::run(std::string_view raw, const Url* base) {
  if (raw.size() > kMaxInput || (base && base->href_.size() > kMaxInput))
    return std::string(kTooLong);
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  in.reserve(e - b);
  for (size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];

  // States follow the WHATWG basic URL parser. Each pass reads the byte at p, or -1 past the end;
  // a state that must see the same byte again moves p back one before the loop's ++p, and p = -1
  // restarts from the first byte.
  enum class S {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
  };
  S state = S::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Signed so that moving back from 0 gives -1.
  const auto n = static_cast<int64_t>(in.size());
  int64_t p = 0;
  auto remaining_starts_with = [&](std::string_view s) {
    return std::string_view(in).substr(static_cast<size_t>(p + 1)).substr(0, s.size()) == s;
  };
  auto rest = [&]() { return std::string_view(in).substr(static_cast<size_t>(p)); };

  while (true) {
    const int c = p < n ? static_cast<unsigned char>(in[static_cast<size_t>(p)]) : -1;
    switch (state) {
      case S::SchemeStart:
        // A non-letter start means no scheme; p moves back so NoScheme sees the same byte.
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = S::Scheme;
        } else {
          state = S::NoScheme;
          --p;
        }
        break;

      case S::Scheme:
        if (c != -1 && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          set_scheme(buffer);
          buffer.clear();
          if (scheme == "file") {
            state = S::File;
          } else if (special() && base && base->scheme() == scheme) {
            state = S::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = S::SpecialAuthoritySlashes;
          } else if (remaining_starts_with("/")) {
            state = S::PathOrAuthority;
            ++p;
          } else {
            opaque_path = true;
            path.clear();
            state = S::OpaquePath;
          }
        } else {
          buffer.clear();
          state = S::NoScheme;
          p = -1;
        }
        break;

      case S::NoScheme:
        if (!base) return std::string(kNoBase);
        // A base with an opaque path accepts only a fragment-only input such as "#x", which keeps
        // the base's scheme, path and query.
        if (base->opaque_path_ && c != '#') return std::string(kOpaqueBase);
        if (base->opaque_path_) {
          set_scheme(base->scheme());
          opaque_path = true;
          path = base->path();
          copy_query(*base);
          fragment = std::string();
          state = S::Fragment;
        } else if (base->scheme() != "file") {
          state = S::Relative;
          --p;
        } else {
          state = S::File;
          --p;
        }
        break;

      case S::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with("/")) {
          state = S::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = S::Relative;
          --p;
        }
        break;

      case S::PathOrAuthority:
        if (c == '/') {
          state = S::Authority;
        } else {
          state = S::Path;
          --p;
        }
        break;

      case S::Relative:
        set_scheme(base->scheme());
        if (c == '/' || (special() && c == '\\')) {
          state = S::RelativeSlash;
        } else {
          copy_authority(*base);
          path = base->path();
          copy_query(*base);
          if (c == '?') {
            query = std::string();
            state = S::Query;
          } else if (c == '#') {
            fragment = std::string();
            state = S::Fragment;
          } else if (c != -1) {
            query.reset();
            shorten_path();
            state = S::Path;
            --p;
          }
        }
        break;

      // "//h" starts a new authority (for special schemes "\\" too); "/x" keeps the base authority
      // with a path rebuilt from empty.
      case S::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = S::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = S::Authority;
        } else {
          copy_authority(*base);
          state = S::Path;
          --p;
        }
        break;

      // Consumes "//" when present, else re-reads the byte; the next state skips any further
      // slashes and backslashes, so "http:h" and "http:\\\\h" both reach the authority.
      case S::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with("/")) {
          ++p;
        } else {
          --p;
        }
        state = S::SpecialAuthorityIgnoreSlashes;
        break;

      case S::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = S::Authority;
          --p;
        }
        break;

      // The buffer collects raw bytes up to '@' or the end of the authority. At each '@' it is
      // userinfo: an earlier '@' is re-added as "%40", and the first ':' starts the password.
      // Example "a:b@c@h": username "a", password "b%40c", host "h".
      case S::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char bc : buffer) {
            if (bc == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(password_token_seen ? password : username,
                                static_cast<unsigned char>(bc), kUserinfoSet);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // "user@" with no host is refused.
          if (at_sign_seen && buffer.empty()) return std::string(kEmptyHost);
          p -= static_cast<int64_t>(buffer.size()) + 1;
          buffer.clear();
          state = S::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case S::Host:
        // ':' inside brackets belongs to an IPv6 address; outside them it starts the port, and an
        // empty host before it is refused for every scheme.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::string(kEmptyHost);
          auto h = parse_host(buffer, !special());
          if (!h) return std::move(h).error();
          host = std::move(h).value();
          buffer.clear();
          state = S::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return std::string(kEmptyHost);
          auto h = parse_host(buffer, !special());
          if (!h) return std::move(h).error();
          host = std::move(h).value();
          buffer.clear();
          state = S::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case S::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t v = 0;
            for (char d : buffer) {
              v = v * 10 + static_cast<uint32_t>(d - '0');
              if (v > 65535) return std::string(kBadPort);
            }
            if (static_cast<int>(v) == default_port(scheme)) port.reset();
            else port = static_cast<uint16_t>(v);
            buffer.clear();
          }
          state = S::PathStart;
          --p;
        } else {
          return std::string(kBadPort);
        }
        break;

      // The host starts out empty. Without a slash and with a file base, the base's host, path and
      // query are inherited; when the rest begins with a drive letter the path is cleared instead
      // of shortened.
      case S::File:
        set_scheme("file");
        host = Host{Url::HostKind::Empty, "", 0, {}};
        if (c == '/' || c == '\\') {
          state = S::FileSlash;
        } else if (base && base->scheme() == "file") {
          copy_host(*base);
          path = base->path();
          copy_query(*base);
          if (c == '?') {
            query = std::string();
            state = S::Query;
          } else if (c == '#') {
            fragment = std::string();
            state = S::Fragment;
          } else if (c != -1) {
            query.reset();
            if (!starts_with_windows_drive_letter(rest())) shorten_path();
            else path.clear();
            state = S::Path;
            --p;
          }
        } else {
          state = S::Path;
          --p;
        }
        break;

      case S::FileSlash:
        if (c == '/' || c == '\\') {
          state = S::FileHost;
        } else {
          if (base && base->scheme() == "file") {
            copy_host(*base);
            std::string_view bp = base->path();
            // A new path keeps the base's drive ("/C:") unless the input begins with a drive of
            // its own.
            if (!starts_with_windows_drive_letter(rest()) && first_segment_is_normalized_drive(bp))
              path.assign(bp.substr(0, 3));
          }
          state = S::Path;
          --p;
        }
        break;

      case S::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The "host" is really the first path segment; the path state picks it up.
            state = S::Path;
          } else if (buffer.empty()) {
            host = Host{Url::HostKind::Empty, "", 0, {}};
            state = S::PathStart;
          } else {
            // File hosts are parsed as special hosts: domain, IPv4 or IPv6, never opaque;
            // "localhost" then becomes the empty host.
            auto h = parse_host(buffer, false);
            if (!h) return std::move(h).error();
            host = std::move(h).value();
            if (host.text == "localhost") host = Host{Url::HostKind::Empty, "", 0, {}};
            buffer.clear();
            state = S::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      // Special schemes consume one leading '/' or '\\' and otherwise re-read the byte.
      // Non-special ones may go straight to a query or fragment with an empty path, and at the end
      // the path stays empty.
      case S::PathStart:
        if (special()) {
          state = S::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          query = std::string();
          state = S::Query;
        } else if (c == '#') {
          fragment = std::string();
          state = S::Fragment;
        } else if (c != -1) {
          state = S::Path;
          if (c != '/') --p;
        }
        break;

      case S::Path: {
        // A segment ends at '/', at '\\' for special schemes, at '?', '#' or the end. ".." removes
        // the previous segment and "." adds nothing, but when neither ends with a slash an empty
        // segment is pushed: "/a/b/.." gives "/a/", "/a/./b" gives "/a/b".
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == -1 || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) push_segment("");
          } else if (is_single_dot(buffer)) {
            if (!slash) push_segment("");
          } else {
            // The first segment of a file path that is a drive letter takes the ':' form: "C|"
            // becomes "C:".
            if (scheme == "file" && path_empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            push_segment(buffer);
          }
          buffer.clear();
          if (c == '?') {
            query = std::string();
            state = S::Query;
          } else if (c == '#') {
            fragment = std::string();
            state = S::Fragment;
          }
        } else {
          // Bytes are encoded as they arrive; '%' is never encoded, so a literal "%2e" in the
          // input stays as typed and is recognised as a dot.
          percent_encode_byte(buffer, static_cast<unsigned char>(c), kPathSet);
        }
        break;
      }

      case S::OpaquePath:
        if (c == '?') {
          query = std::string();
          state = S::Query;
        } else if (c == '#') {
          fragment = std::string();
          state = S::Fragment;
        } else if (c != -1) {
          // Opaque paths use only the C0 set, so spaces and quotes remain literal.
          percent_encode_byte(path, static_cast<unsigned char>(c), kC0Set);
        }
        break;

      case S::Query:
        if (c == '#' || c == -1) {
          // The query is collected raw and encoded at '#' or the end; special schemes also encode
          // '\''.
          percent_encode(*query, buffer, special() ? kSpecialQuerySet : kQuerySet);
          buffer.clear();
          if (c == '#') {
            fragment = std::string();
            state = S::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case S::Fragment:
        // Everything to the end belongs to the fragment, further '#' bytes included, since '#' is
        // not in the fragment set.
        if (c != -1) percent_encode_byte(*fragment, static_cast<unsigned char>(c), kFragmentSet);
        break;
    }
    // The end-of-input pass runs with p == n; a state that moves p back from there keeps the loop
    // going for one more pass.
    if (p >= n) break;
    ++p;
  }
  return finish();
}

// Builds href in one pass and records each component's offsets into it: scheme ':' then, with a
// host, "//" [user [':' password] '@'] host [':' port], then path, ['?' query], ['#' fragment].
Url UrlParser::finish() const {
  Url u;
  std::string& h = u.href_;
  h.reserve(scheme.size() + username.size() + password.size() + host.text.size() + path.size() +
            (query ? query->size() : 0) + (fragment ? fragment->size() : 0) + 16);
  auto pos = [&] { return static_cast<uint32_t>(h.size()); };
  h += scheme;
  u.scheme_end_ = pos();
  h += ':';
  // Without a host these stay empty ranges just after ':'.
  u.user_start_ = u.user_end_ = u.pass_start_ = u.pass_end_ = pos();
  if (host.kind != Url::HostKind::None) {
    h += "//";
    u.user_start_ = u.user_end_ = u.pass_start_ = u.pass_end_ = pos();
    // The '@' is written when either part is non-empty, ':' only for a non-empty password: empty
    // username with password "p" gives "//:p@h".
    if (!username.empty() || !password.empty()) {
      h += username;
      u.user_end_ = u.pass_start_ = u.pass_end_ = pos();
      if (!password.empty()) {
        h += ':';
        u.pass_start_ = pos();
        h += password;
        u.pass_end_ = pos();
      }
      h += '@';
    }
    u.host_start_ = pos();
    h += host.text;
    u.host_end_ = pos();
    if (port) {
      h += ':';
      h += std::to_string(*port);
    }
  } else {
    u.host_start_ = u.host_end_ = pos();
    // With no host, a path starting with "//" gets "/." written before it so that reading href
    // again does not take its first segment for an authority; path_start_ comes after it, so
    // path() still returns the path unchanged.
    if (!opaque_path && path.size() >= 2 && path[0] == '/' && path[1] == '/') h += "/.";
  }
  u.path_start_ = pos();
  h += path;
  u.path_end_ = pos();
  if (query) {
    h += '?';
    // Offsets point past the '?' and '#'; query() finds its end from fragment_start_.
    u.query_start_ = pos();
    h += *query;
  }
  if (fragment) {
    h += '#';
    u.fragment_start_ = pos();
    h += *fragment;
  }
  u.host_kind_ = host.kind;
  u.opaque_path_ = opaque_path;
  u.port_ = port;
  u.ipv4_ = host.ipv4;
  u.ipv6_ = host.ipv6;
  return u;
}

// Each call uses a fresh parser; base may be null, in which case only absolute input parses.
Result<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  UrlParser parser;
  return parser.run(input, base);
}

std::string_view Url::scheme() const { return slice(0, scheme_end_); }
std::string_view Url::username() const { return slice(user_start_, user_end_); }
std::string_view Url::password() const { return slice(pass_start_, pass_end_); }
std::string_view Url::host() const { return slice(host_start_, host_end_); }
std::string_view Url::path() const { return slice(path_start_, path_end_); }

std::optional<std::string_view> Url::query() const {
  if (!query_start_) return std::nullopt;
  // The query ends at the '#' just before fragment_start_. An input ending in '?' yields an empty
  // query rather than nullopt.
  uint32_t end = fragment_start_ ? *fragment_start_ - 1 : static_cast<uint32_t>(href_.size());
  return slice(*query_start_, end);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_start_) return std::nullopt;
  return slice(*fragment_start_, static_cast<uint32_t>(href_.size()));
}

// Explicit port first, then the scheme default, then 0 for schemes without one, such as file.
uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  int d = default_port(scheme());
  return d < 0 ? 0 : static_cast<uint16_t>(d);
}

// Only the password is replaced by "***"; username, host and the rest stay. An empty password
// leaves an empty range, so href comes back as stored.
std::string Url::redacted() const {
  if (pass_start_ == pass_end_) return href_;
  std::string out;
  out.reserve(href_.size());
  out.append(href_, 0, pass_start_);
  out += "***";
  out.append(href_, pass_end_, std::string::npos);
  return out;
}

}  // namespace fw
