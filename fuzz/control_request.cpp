// The control socket's request reader: one request line. A request it accepts is written back
// by the client's writer as one line, which reads again as the same request.
#include <string>

#include "control/protocol.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = fw::control::parse_request(fw::fuzz::text_of(data, size));
  if (!request) {
    FW_FUZZ_CHECK(!request.error().to_string().empty());
    return 0;
  }
  const std::string line = fw::control::write_request(*request);
  FW_FUZZ_CHECK(line.find('\n') == std::string::npos);
  auto again = fw::control::parse_request(line);
  if (!again) std::fprintf(stderr, "%s does not read: %s\n", line.c_str(), again.error().to_string().c_str());
  FW_FUZZ_CHECK(again.has_value());
  FW_FUZZ_CHECK(*again == *request);
  FW_FUZZ_CHECK(fw::control::write_request(*again) == line);
  return 0;
}
