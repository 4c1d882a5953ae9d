// The reading of a plugin output for the report document, against nlohmann-json's parser, which
// read plugin outputs before. On a text that parser takes (within 127 levels of nesting, without
// a byte-order mark in front) the reader takes it too and the report writes the very value the
// parser makes, byte for byte; on any other text both give the same message.
#include <string>

#include <nlohmann/json.hpp>

#include "collect/json_read.hpp"
#include "common/json_write.hpp"
#include "fuzz.hpp"

namespace {

// The parser's verdict on a text, as the reader stood before: its events refused from the
// 128th level of nesting on, its message kept.
class Verdict : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

  std::string error;

 private:
  bool open() {
    if (++depth_ <= 127) return true;
    error = "recursion limit exceeded";
    return false;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fw::fuzz::text_of(data, size);
  auto ours = fw::collect::read_json_value(text);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    // The parser would skip the mark; the reader refuses it.
    FW_FUZZ_CHECK(!ours);
    return 0;
  }
  Verdict verdict;
  const bool taken = nlohmann::json::sax_parse(text.begin(), text.end(), &verdict);
  if (!taken) {
    if (ours) std::fprintf(stderr, "taken, but the parser says: %s\n", verdict.error.c_str());
    FW_FUZZ_CHECK(!ours);
    if (ours.error() != verdict.error)
      std::fprintf(stderr, "ours:   %s\nparser: %s\n", ours.error().c_str(), verdict.error.c_str());
    FW_FUZZ_CHECK(ours.error() == verdict.error);
    return 0;
  }
  if (!ours) std::fprintf(stderr, "refused: %s\n", ours.error().c_str());
  FW_FUZZ_CHECK(ours.has_value());
  const nlohmann::json value = nlohmann::json::parse(text.begin(), text.end());
  fw::collect::TextOut out;
  ours->write(out, 2, 0);
  const std::string want = fw::json::dump(value, 2);
  if (out.text() != want) std::fprintf(stderr, "ours:   %s\nparser: %s\n", out.text().c_str(), want.c_str());
  FW_FUZZ_CHECK(out.text() == want);
  FW_FUZZ_CHECK(ours->to_json() == value);
  return 0;
}
