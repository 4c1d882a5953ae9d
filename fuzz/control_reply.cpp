// The client's decoding of an answer line. An answer it decodes to a result is written again by
// the server's writer and decodes to the same result; a failure answer carries a known kind.
#include <string>
#include <variant>

#include "common/text.hpp"
#include "control/client.hpp"
#include "control/records.hpp"
#include "fuzz.hpp"

using fw::control::ClientError;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = fw::fuzz::text_of(data, size);
  auto decoded = fw::control::decode_response(line);
  if (!decoded) {
    const ClientError& e = decoded.error();
    FW_FUZZ_CHECK(e.kind() == ClientError::Kind::Json || e.kind() == ClientError::Kind::Server);
    if (e.kind() == ClientError::Kind::Json) FW_FUZZ_CHECK(!e.text().empty());
    if (e.kind() == ClientError::Kind::Server) {
      // The failure, written again, decodes to the same failure.
      auto text = fw::control::serialize_response(fw::control::Failure{e.text(), e.server_kind()});
      FW_FUZZ_CHECK(text.has_value());
      auto again = fw::control::decode_response(*text);
      FW_FUZZ_CHECK(!again && again.error() == e);
    }
    return 0;
  }
  auto text = fw::control::serialize_response(fw::control::Response(*decoded));
  if (!text) {
    // The one thing the writer refuses: a payload path that is not UTF-8.
    const auto* inspect = std::get_if<fw::control::DlInspectResult>(&*decoded);
    FW_FUZZ_CHECK(inspect && !fw::text::is_valid_utf8(inspect->payload_path));
    return 0;
  }
  FW_FUZZ_CHECK(text->find('\n') == std::string::npos);
  auto again = fw::control::decode_response(*text);
  if (!again) std::fprintf(stderr, "%s does not decode: %s\n", text->c_str(), again.error().to_string().c_str());
  FW_FUZZ_CHECK(again.has_value());
  if (!(*again == *decoded)) std::fprintf(stderr, "%s decodes to another result\n", text->c_str());
  FW_FUZZ_CHECK(*again == *decoded);
  return 0;
}
