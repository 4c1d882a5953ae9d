#include "collect/archive_estimate.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace fw::collect {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

}  // namespace

CompressedSizeEstimate::CompressedSizeEstimate() {
  // Raw deflate at the archive's level and memory: the framing is counted apart.
  zs_ready_ = deflateInit2(&zs_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (zs_ready_) out_.resize(deflateBound(&zs_, kBlockBytes));
}

CompressedSizeEstimate::~CompressedSizeEstimate() {
  if (zs_ready_) deflateEnd(&zs_);
}

void CompressedSizeEstimate::add(std::string_view bytes) { feed(Source::Bytes, bytes.data(), -1, 0, bytes.size()); }

void CompressedSizeEstimate::add_zeros(uint64_t n) { feed(Source::Zeros, nullptr, -1, 0, n); }

void CompressedSizeEstimate::add_file(int fd, uint64_t size) { feed(Source::File, nullptr, fd, 0, size); }

bool CompressedSizeEstimate::samples_within(uint64_t n) const {
  if (n == 0) return false;
  const bool inside = pos_ % kBlockBytes != 0;  // the current block has begun
  if (inside && sampling_) return true;
  const uint64_t first = pos_ / kBlockBytes + (inside ? 1 : 0);
  const uint64_t last = (pos_ + n - 1) / kBlockBytes;
  const uint64_t next = (first + stride_ - 1) / stride_ * stride_;  // the first sampled block from `first` on
  return next <= last;
}

void CompressedSizeEstimate::feed(Source source, const char* bytes, int fd, uint64_t at, uint64_t n) {
  if (saturated_) return;
  if (n > kMax - pos_) {
    // Beyond any disk: no sample can tell less.
    saturated_ = true;
    pos_ = kMax;
    return;
  }
  while (n > 0) {
    const uint64_t offset = pos_ % kBlockBytes;
    if (offset == 0) {
      const uint64_t block = pos_ / kBlockBytes;
      sampling_ = block % stride_ == 0;
      if (!sampling_) {
        // Nothing is read up to the next sampled block.
        const unsigned __int128 to = static_cast<unsigned __int128>(block / stride_ + 1) * stride_ * kBlockBytes;
        const auto len = static_cast<uint64_t>(std::min<unsigned __int128>(n, to - pos_));
        if (bytes) bytes += len;
        at += len;
        pos_ += len;
        n -= len;
        continue;
      }
      opaque_ = false;
      block_.clear();
      if (sampling_) block_.reserve(kBlockBytes);
    }
    const uint64_t len = std::min<uint64_t>(n, kBlockBytes - offset);
    if (sampling_ && !opaque_) {
      switch (source) {
        case Source::Bytes: block_.append(bytes, len); break;
        case Source::Zeros: block_.append(len, '\0'); break;
        case Source::File: {
          const size_t had = block_.size();
          block_.resize(had + len);
          uint64_t got = 0;
          while (got < len) {
            const ssize_t r = fd < 0 ? -1 : ::pread(fd, block_.data() + had + got, len - got, static_cast<off_t>(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<uint64_t>(r);
          }
          if (got < len) opaque_ = true;
          break;
        }
      }
    }
    if (bytes) bytes += len;
    at += len;
    pos_ += len;
    n -= len;
    if (sampling_ && pos_ % kBlockBytes == 0) take_sample();
  }
}

uint64_t CompressedSizeEstimate::compressed_size(std::string_view block) {
  if (!zs_ready_ || deflateReset(&zs_) != Z_OK) return block.size();
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  zs_.avail_in = static_cast<uInt>(block.size());
  uint64_t out = 0;
  for (;;) {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&zs_, Z_FINISH);
    out += out_.size() - zs_.avail_out;
    if (rc == Z_STREAM_END) return out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return block.size();
  }
}

void CompressedSizeEstimate::take_sample() {
  const uint64_t block = pos_ / kBlockBytes - 1;
  samples_.push_back(Sample{block, std::move(block_), opaque_, std::nullopt});
  block_ = std::string();
  if (samples_.size() < 2 * kMinSamples) return;
  stride_ *= 2;
  std::erase_if(samples_, [this](const Sample& s) { return s.block % stride_ != 0; });
}

uint64_t CompressedSizeEstimate::estimate() {
  if (saturated_) return kMax;
  if (pos_ == 0) return kGzipFraming + 2;  // an empty final block
  unsigned __int128 in = 0, out = 0;
  for (Sample& s : samples_) {
    if (!s.out) {
      s.out = s.opaque ? kBlockBytes : compressed_size(s.bytes);
      std::string().swap(s.bytes);
    }
    in += kBlockBytes;
    out += *s.out;
  }
  // The block still being gathered counts as far as it goes, without ending it.
  const uint64_t partial = pos_ % kBlockBytes;
  if (sampling_ && partial > 0) {
    in += partial;
    out += opaque_ ? partial : compressed_size(block_);
  }
  if (in == 0) return kGzipFraming + pos_;  // cannot happen: block 0 is always sampled
  const unsigned __int128 total = (static_cast<unsigned __int128>(pos_) * out + in - 1) / in;
  return total + kGzipFraming > kMax ? kMax : static_cast<uint64_t>(total + kGzipFraming);
}

}  // namespace fw::collect
