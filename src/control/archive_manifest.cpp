#include "control/archive_manifest.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_write.hpp"

namespace fw::control {

namespace {

constexpr size_t kBlock = 512;
constexpr std::string_view kResultName = "result.json";

// Where the compressed bytes come from: fills the buffer, returns the bytes given (0 at the
// end), or -1 on a read error.
using Source = std::function<long(unsigned char* buf, size_t len)>;

// A gzip stream inflated on demand.
class Inflater {
 public:
  explicit Inflater(Source source) : source_(std::move(source)) {
    init_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
    ok_ = init_;
  }
  ~Inflater() {
    if (init_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Fills `out` with exactly n bytes; false when the stream ends early or is damaged.
  bool read(unsigned char* out, size_t n) {
    while (n > 0) {
      if (!ok_ || done_) return false;
      if (zs_.avail_in == 0 && !input_ended_) {
        const long got = source_(in_.data(), in_.size());
        if (got < 0) {
          ok_ = false;
          return false;
        }
        if (got == 0) input_ended_ = true;
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(got);
      }
      zs_.next_out = out;
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, std::numeric_limits<uInt>::max()));
      const uInt asked = zs_.avail_out;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const size_t got = asked - zs_.avail_out;
      out += got;
      n -= got;
      if (rc == Z_STREAM_END) done_ = true;
      else if (rc == Z_BUF_ERROR) ok_ = got > 0 || !input_ended_;  // stuck only once the input has ended
      else if (rc != Z_OK) ok_ = false;
    }
    return true;
  }

  // Reads and drops n bytes.
  bool skip(uint64_t n) {
    std::array<unsigned char, 16384> sink;
    while (n > 0) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sink.size()));
      if (!read(sink.data(), step)) return false;
      n -= step;
    }
    return true;
  }

 private:
  Source source_;
  std::array<unsigned char, 65536> in_;
  z_stream zs_{};
  bool init_ = false;  // zlib's state exists and must be freed
  bool ok_ = false;
  bool done_ = false;
  bool input_ended_ = false;
};

// A numeric header field: octal digits (leading spaces, ending at a space or zero byte), or
// base-256 when the high bit of the first byte is set.
std::optional<uint64_t> numeric(const unsigned char* f, size_t len) {
  if (f[0] & 0x80) {
    if (f[0] != 0x80) return std::nullopt;  // negative, or more than 64 bits
    uint64_t v = 0;
    for (size_t i = 1; i < len; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | f[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < len && f[i] == ' ') ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 61) return std::nullopt;
    v = (v << 3) | static_cast<uint64_t>(f[i] - '0');
    any = true;
  }
  if (i < len && f[i] != ' ' && f[i] != '\0') return std::nullopt;
  if (!any) return uint64_t{0};
  return v;
}

std::string field_text(const unsigned char* f, size_t len) {
  const void* nul = std::memchr(f, 0, len);
  const size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - f) : len;
  return std::string(reinterpret_cast<const char*>(f), n);
}

bool is_zero_block(const unsigned char* b) {
  for (size_t i = 0; i < kBlock; ++i)
    if (b[i] != 0) return false;
  return true;
}

bool checksum_ok(const unsigned char* h) {
  auto stored = numeric(h + 148, 8);
  if (!stored) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == *stored;
}

std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

uint64_t padded(uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// The content of the first qualifying entry.
std::optional<std::string> find_result_json(Inflater& in) {
  std::array<unsigned char, kBlock> h;
  std::optional<std::string> long_name;  // from a preceding GNU long-name entry
  for (;;) {
    if (!in.read(h.data(), kBlock)) return std::nullopt;
    if (is_zero_block(h.data())) return std::nullopt;  // end of archive
    if (!checksum_ok(h.data())) return std::nullopt;
    auto size = numeric(h.data() + 124, 12);
    if (!size) return std::nullopt;
    const char type = static_cast<char>(h[156]);

    if (type == 'L') {  // the next entry's name, in this entry's data
      if (*size > 65536) return std::nullopt;
      std::string name(static_cast<size_t>(padded(*size)), '\0');
      if (!in.read(reinterpret_cast<unsigned char*>(name.data()), name.size())) return std::nullopt;
      name.resize(static_cast<size_t>(*size));
      if (const size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
      long_name = std::move(name);
      continue;
    }

    std::string name;
    if (long_name) {
      name = std::move(*long_name);
      long_name.reset();
    } else {
      name = field_text(h.data(), 100);
      // A POSIX prefix ("ustar\0" magic) goes in front of the name.
      if (std::memcmp(h.data() + 257, "ustar\0", 6) == 0) {
        std::string prefix = field_text(h.data() + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }

    const bool regular = type == '0' || type == '\0';
    if (regular && last_component(name) == kResultName) {
      // The size is the header's word, and a damaged header may claim anything: the content
      // grows only with the data that actually arrives.
      std::string content;
      std::array<unsigned char, 16384> piece;
      for (uint64_t left = *size; left > 0;) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        if (!in.read(piece.data(), step)) return std::nullopt;
        content.append(reinterpret_cast<const char*>(piece.data()), step);
        left -= step;
      }
      return content;
    }
    if (!in.skip(padded(*size))) return std::nullopt;
  }
}

std::optional<nlohmann::json> manifest_of(Source source) {
  Inflater in(std::move(source));
  auto content = find_result_json(in);
  if (!content) return std::nullopt;
  auto doc = json::parse(*content);
  if (!doc) return std::nullopt;
  if (!doc->root().is_object()) return std::nullopt;
  // Of two "manifest" members the later one counts, as for every key of the document.
  const json::Node* manifest = nullptr;
  for (const json::Member& m : doc->root().members())
    if (m.key == "manifest") manifest = &m.value;
  if (!manifest) return std::nullopt;
  auto value = json::to_nlohmann(*doc, *manifest);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<nlohmann::json> manifest_from_archive(std::string_view gz) {
  return manifest_of([gz](unsigned char* buf, size_t len) mutable -> long {
    const size_t n = std::min(len, gz.size());
    std::memcpy(buf, gz.data(), n);
    gz.remove_prefix(n);
    return static_cast<long>(n);
  });
}

std::optional<nlohmann::json> manifest_from_archive_file(const std::string& path, uint64_t size) {
  auto fd = fs::open_stored_file(path, size);
  if (!fd) return std::nullopt;
  return manifest_from_archive_fd(fd->get(), size);
}

std::optional<nlohmann::json> manifest_from_archive_fd(int fd, uint64_t size) {
  return manifest_of([fd, left = size](unsigned char* buf, size_t len) mutable -> long {
    const auto n = fs::read_some(fd, buf, static_cast<size_t>(std::min<uint64_t>(len, left)));
    if (!n) return -1;
    left -= *n;
    return static_cast<long>(*n);
  });
}

}  // namespace fw::control
