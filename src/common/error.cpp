#include "common/error.hpp"

#include <cstring>

namespace fw {

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace fw
