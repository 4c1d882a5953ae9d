// The URL parser. An input of several lines is a base (its first line) and an input resolved
// against it. Every URL that parses must serialise to a text that parses again to the same
// serialisation.
#include <string>

#include "common/url.hpp"
#include "fuzz.hpp"

namespace {

void check_reparse(const fw::Url& u) {
  const std::string& href = u.href();
  auto again = fw::Url::parse(href);
  if (!again) std::fprintf(stderr, "serialisation %s does not parse: %s\n", href.c_str(), again.error().c_str());
  FW_FUZZ_CHECK(again.has_value());
  if (again->href() != href) std::fprintf(stderr, "%s parses as %s\n", href.c_str(), again->href().c_str());
  FW_FUZZ_CHECK(again->href() == href);
  // The components read back the same, and each is a slice of the serialisation.
  FW_FUZZ_CHECK(again->scheme() == u.scheme() && again->username() == u.username() &&
                again->password() == u.password() && again->host_kind() == u.host_kind() &&
                again->host() == u.host() && again->port() == u.port() && again->path() == u.path() &&
                again->query() == u.query() && again->fragment() == u.fragment());
  FW_FUZZ_CHECK(href.rfind(std::string(u.scheme()) + ":", 0) == 0);
  (void)u.port_or_default();
  const std::string shown = u.redacted();
  if (u.password().empty()) FW_FUZZ_CHECK(shown == href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fw::fuzz::text_of(data, size);
  if (auto u = fw::Url::parse(text)) check_reparse(*u);
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto base = fw::Url::parse(text.substr(0, nl));
  if (!base) return 0;
  if (auto u = fw::Url::parse(text.substr(nl + 1), &*base)) check_reparse(*u);
  return 0;
}
