#include "collect/archive_estimate.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/saturate.hpp"

namespace fw::collect {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr size_t kOutBuffer = 32 * 1024;
// The most one deflate call is handed at once (its counts are 32-bit).
constexpr size_t kMaxChunk = size_t{1} << 30;
constexpr size_t kContextBytes = CompressedSizeEstimate::kContextBlocks * CompressedSizeEstimate::kBlockBytes;

// The compressed head and rest with the gzip framing, or UINT64_MAX.
uint64_t framed(uint64_t head, uint64_t rest) {
  return saturating_add(saturating_add(head, rest), CompressedSizeEstimate::kGzipFraming);
}

// Reads up to `n` bytes at `offset` of the file open at `fd`: fewer at its end or on an error.
size_t read_at(int fd, char* into, size_t n, uint64_t offset) {
  size_t got = 0;
  while (fd >= 0 && got < n) {
    const ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

CompressedSizeEstimate::CompressedSizeEstimate(uint64_t seed) : rng_(seed) {
  // Raw deflate at the archive's level and memory: the framing is counted apart.
  zs_ready_ = deflateInit2(&zs_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  head_ready_ = deflateInit2(&head_zs_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  out_.resize(kOutBuffer);
}

CompressedSizeEstimate::~CompressedSizeEstimate() {
  if (zs_ready_) deflateEnd(&zs_);
  if (head_ready_) deflateEnd(&head_zs_);
}

uint64_t CompressedSizeEstimate::random() {
  // splitmix64
  uint64_t z = (rng_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void CompressedSizeEstimate::add_head(std::string_view bytes) {
  if (pos_ != head_given_) {  // the rest has begun
    add(bytes);
    return;
  }
  to_head(bytes);
  head_given_ = pos_;
}

void CompressedSizeEstimate::add_head_zeros(uint64_t n) {
  static const char zeros[4096] = {};
  for (; n > 0 && !saturated_; n -= std::min<uint64_t>(n, sizeof zeros)) {
    add_head(std::string_view(zeros, std::min<uint64_t>(n, sizeof zeros)));
  }
}

void CompressedSizeEstimate::to_head(std::string_view bytes) {
  if (saturated_ || bytes.empty()) return;
  if (bytes.size() > kMax - pos_) {
    saturated_ = true;
    pos_ = kMax;
    return;
  }
  if (head_ready_) {
    for (size_t at = 0; at < bytes.size(); at += kMaxChunk) {
      if (!deflate_counting(head_zs_, bytes.substr(at, kMaxChunk), Z_NO_FLUSH, head_out_)) {
        deflateEnd(&head_zs_);
        head_ready_ = false;
        break;
      }
    }
  }
  // The head's end is what the rest's first blocks are compressed behind.
  if (bytes.size() >= kContextBytes) {
    head_tail_.assign(bytes.substr(bytes.size() - kContextBytes));
  } else {
    head_tail_.append(bytes);
    if (head_tail_.size() > 2 * kContextBytes) head_tail_.erase(0, head_tail_.size() - kContextBytes);
  }
  pos_ += bytes.size();
  head_bytes_ = pos_;
}

bool CompressedSizeEstimate::joining() const {
  return head_given_ > 0 && !join_cut_ && pos_ == head_bytes_ && head_bytes_ - head_given_ < kBlockBytes;
}

void CompressedSizeEstimate::add(std::string_view bytes) { feed(Source::Bytes, bytes.data(), -1, 0, bytes.size()); }

void CompressedSizeEstimate::add_zeros(uint64_t n) { feed(Source::Zeros, nullptr, -1, 0, n); }

void CompressedSizeEstimate::add_file(int fd, uint64_t size) { feed(Source::File, nullptr, fd, 0, size); }

bool CompressedSizeEstimate::samples_within(uint64_t n) const {
  if (n == 0 || saturated_) return false;
  if (joining()) return true;
  const unsigned __int128 last = (static_cast<unsigned __int128>(pos_ - head_bytes_) + n - 1) / kBlockBytes;
  return last + kContextBlocks >= next_;  // reaches the blocks before the next sample
}

void CompressedSizeEstimate::feed(Source source, const char* bytes, int fd, uint64_t at, uint64_t n) {
  if (saturated_) return;
  if (n > kMax - pos_) {
    // Beyond any disk: no sample can tell less.
    saturated_ = true;
    pos_ = kMax;
    return;
  }
  while (n > 0 && joining()) {
    // The block after the head is compressed with it: where the head's code tables meet the
    // first bytes after it, which may compress quite unlike it, is counted exactly.
    const uint64_t len = std::min<uint64_t>(n, kBlockBytes - (head_bytes_ - head_given_));
    std::string read;
    std::string_view piece;
    switch (source) {
      case Source::Bytes: piece = std::string_view(bytes, len); break;
      case Source::Zeros: piece = read.assign(len, '\0'); break;
      case Source::File: {
        read.resize(len);
        read.resize(read_at(fd, read.data(), len, at));
        // The bytes that could not be read are the rest's, counted as such.
        if (read.size() < len) join_cut_ = true;
        piece = read;
        break;
      }
    }
    to_head(piece);
    if (bytes) bytes += piece.size();
    at += piece.size();
    n -= piece.size();
  }
  while (n > 0) {
    const uint64_t rel = pos_ - head_bytes_;
    const uint64_t block = rel / kBlockBytes, offset = rel % kBlockBytes;
    uint64_t len = 0;
    if (block + kContextBlocks < next_) {
      // Nothing is read up to the blocks before the next sample.
      const unsigned __int128 to = static_cast<unsigned __int128>(next_ - kContextBlocks) * kBlockBytes;
      len = static_cast<uint64_t>(std::min<unsigned __int128>(n, to - rel));
    } else {
      if (offset == 0) {
        block_.clear();
        block_.reserve(kBlockBytes);
        opaque_ = false;
      }
      len = std::min<uint64_t>(n, kBlockBytes - offset);
      if (!opaque_) {
        switch (source) {
          case Source::Bytes: block_.append(bytes, len); break;
          case Source::Zeros: block_.append(len, '\0'); break;
          case Source::File: {
            const size_t had = block_.size();
            block_.resize(had + len);
            if (read_at(fd, block_.data() + had, len, at) < len) opaque_ = true;
            break;
          }
        }
      }
    }
    if (bytes) bytes += len;
    at += len;
    pos_ += len;
    n -= len;
    if (block + kContextBlocks >= next_ && (pos_ - head_bytes_) % kBlockBytes == 0) block_gathered(block);
  }
}

std::string CompressedSizeEstimate::before_of(uint64_t block) const {
  // The blocks just before it, back to the first that is not known or the rest's start.
  size_t known = 0;
  uint64_t from = block;
  for (auto it = recent_.rbegin(); it != recent_.rend() && known < kContextBlocks && from > 0; ++it) {
    if (it->first != from - 1) break;
    --from;
    ++known;
  }
  std::string before;
  before.reserve(kContextBytes);
  if (from == 0 && known < kContextBlocks) {
    const size_t n = std::min(head_tail_.size(), (kContextBlocks - known) * kBlockBytes);
    before.append(head_tail_, head_tail_.size() - n, n);
  }
  for (size_t i = recent_.size() - known; i < recent_.size(); ++i) before += recent_[i].second;
  return before;
}

void CompressedSizeEstimate::block_gathered(uint64_t block) {
  // A block that could not be read wholly gives nothing to compress a sample behind.
  const bool readable = !opaque_;
  std::string bytes = std::move(block_);
  block_ = std::string();
  if (block == next_) {
    // While every block is a sample, those before one are the samples before it.
    samples_.push_back(Sample{stride_ == 1 ? std::string() : before_of(block), readable ? bytes : std::string(),
                              opaque_, std::nullopt});
    draw_after(block);
  }
  // At a stride below kContextBlocks + 1, or when the draw falls so, a sample is one of the
  // blocks before the next.
  if (readable) recent_.emplace_back(block, std::move(bytes));
  else recent_.clear();
  if (recent_.size() > kContextBlocks) recent_.erase(recent_.begin());
}

void CompressedSizeEstimate::draw_after(uint64_t block) {
  if (samples_.size() >= 2 * kMinSamples) {
    // Each sample stands for its run; joined, two runs keep either one's sample, at random.
    std::vector<size_t> kept;
    for (size_t i = 0; i + 1 < samples_.size(); i += 2) kept.push_back(i + (random() & 1));
    if (stride_ == 1) {
      // Every block was a sample: those kept take the ones before them along.
      for (size_t k : kept) samples_[k].before = before_among_samples(k);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i] != i) samples_[i] = std::move(samples_[kept[i]]);
    }
    samples_.resize(kept.size());
    stride_ *= 2;
  }
  const uint64_t run = block / stride_ + 1;
  next_ = run * stride_ + (random() & (stride_ - 1));
}

std::string CompressedSizeEstimate::before_among_samples(size_t k) const {
  size_t first = k;
  while (first > 0 && k - first < kContextBlocks && !samples_[first - 1].opaque) --first;
  std::string before;
  before.reserve(kContextBytes);
  if (first == 0 && k < kContextBlocks) {
    const size_t n = std::min(head_tail_.size(), (kContextBlocks - k) * kBlockBytes);
    before.append(head_tail_, head_tail_.size() - n, n);
  }
  for (size_t j = first; j < k; ++j) before += samples_[j].bytes;
  return before;
}

bool CompressedSizeEstimate::deflate_counting(z_stream& zs, std::string_view in, int flush, uint64_t& out) {
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    zs.next_out = out_.data();
    zs.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&zs, flush);
    out += out_.size() - zs.avail_out;
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    if (flush != Z_FINISH && zs.avail_in == 0 && zs.avail_out != 0) return true;
  }
}

uint64_t CompressedSizeEstimate::compressed_size(std::string_view before, const std::vector<std::string_view>& blocks) {
  uint64_t in = 0;
  for (std::string_view b : blocks) in += b.size();
  if (!zs_ready_ || deflateReset(&zs_) != Z_OK) return in;
  // The blocks' share is what the output grows by over that of the bytes before them alone,
  // each ended as a stream ends.
  uint64_t out = 0, before_out = 0;
  if (!before.empty()) {
    if (!deflate_counting(zs_, before, Z_NO_FLUSH, out)) return in;
    z_stream alone{};
    if (deflateCopy(&alone, &zs_) != Z_OK) return in;
    before_out = out;
    const bool ended = deflate_counting(alone, {}, Z_FINISH, before_out);
    deflateEnd(&alone);
    if (!ended) return in;
  }
  for (std::string_view b : blocks) {
    if (!deflate_counting(zs_, b, Z_NO_FLUSH, out)) return in;
  }
  if (!deflate_counting(zs_, {}, Z_FINISH, out)) return in;
  return out > before_out ? out - before_out : 0;
}

uint64_t CompressedSizeEstimate::estimate() {
  if (saturated_) return kMax;
  const uint64_t rest = pos_ - head_bytes_;
  if (pos_ == 0) return kGzipFraming + 2;  // an empty final block

  uint64_t head = 0;
  if (head_bytes_ > 0) {
    z_stream ended{};
    bool counted = false;
    if (head_ready_ && deflateCopy(&ended, &head_zs_) == Z_OK) {
      head = head_out_;
      counted = deflate_counting(ended, {}, Z_FINISH, head);
      deflateEnd(&ended);
    }
    if (!counted) head = head_bytes_;
  }
  if (rest == 0) return framed(head, 0);

  const uint64_t partial = rest % kBlockBytes;
  const bool gathering = partial > 0 && rest / kBlockBytes == next_;  // the sample being gathered
  // While every block of the rest is a sample, the rest is compressed whole: exactly, and at
  // the cost of compressing it once.
  const bool readable = std::none_of(samples_.begin(), samples_.end(), [](const Sample& s) { return s.opaque; });
  if (stride_ == 1 && readable && !(gathering && opaque_)) {
    std::vector<std::string_view> blocks;
    for (const Sample& s : samples_) blocks.emplace_back(s.bytes);
    if (gathering) blocks.emplace_back(block_);
    return framed(head, compressed_size(before_of(0), blocks));
  }

  unsigned __int128 in = 0, out = 0;
  for (Sample& s : samples_) {
    if (!s.out) {
      s.out = s.opaque ? kBlockBytes : compressed_size(s.before, {s.bytes});
      std::string().swap(s.bytes);
      std::string().swap(s.before);
    }
    in += kBlockBytes;
    out += *s.out;
  }
  // The sample still being gathered counts as far as it goes, without ending it.
  if (gathering) {
    in += partial;
    out += opaque_ ? partial : compressed_size(before_of(next_), {block_});
  }
  if (in == 0) return framed(head, rest);  // cannot happen: a run's sample is reached first
  const unsigned __int128 scaled = (static_cast<unsigned __int128>(rest) * out + in - 1) / in;
  return framed(head, scaled > kMax ? kMax : static_cast<uint64_t>(scaled));
}

}  // namespace fw::collect
