#include "collect/json_read.hpp"

#include <exception>

namespace fw::collect {

namespace {
struct DepthExceeded : std::exception {
  const char* what() const noexcept override { return "recursion limit exceeded"; }
};
}  // namespace

Result<nlohmann::json, std::string> parse_json_value(std::string_view text) {
  // The parser would skip a leading UTF-8 byte-order mark; the text must be the value alone.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return unexpected(std::string("syntax error at line 1, column 1: byte-order mark before the value"));
  }
  using Event = nlohmann::json::parse_event_t;
  int depth = 0;
  // The callback sees every container open before its content is read, so a too deep input
  // is refused before it is built (the parser itself has no limit).
  auto cb = [&depth](int, Event ev, nlohmann::json&) -> bool {
    if (ev == Event::object_start || ev == Event::array_start) {
      if (++depth > kMaxJsonDepth) throw DepthExceeded{};
    } else if (ev == Event::object_end || ev == Event::array_end) {
      --depth;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const DepthExceeded& e) {
    return unexpected(std::string(e.what()));
  } catch (const nlohmann::json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

}  // namespace fw::collect
