// What a stream will take once gzip-compressed (deflate level 6, as the report archive is),
// told before it is written without compressing all of it: blocks spread evenly over the
// stream are compressed each on its own, and their ratio is taken for the whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace fw::collect {

class CompressedSizeEstimate {
 public:
  // A sampled block. Compressed apart from its neighbours, a block loses the matches its first
  // bytes would find in the one before: the estimate errs on the large side, by a few per cent
  // for text (bench/collect/archive_bench.cpp).
  static constexpr size_t kBlockBytes = 32 * 1024;
  // Between this many and twice as many blocks are kept as samples, spread evenly over the
  // stream whatever its length: a stream of up to 4 MiB is compressed whole. The samples are
  // compressed only when an estimate is asked for, so that those let go as the stream grows
  // cost nothing: at most 4 MiB of compression, and as much memory meanwhile. Bytes between
  // sampled blocks are stepped over without a look: whatever the stream's length, the time
  // taken follows the samples kept, some 64 for each doubling of the length.
  static constexpr size_t kMinSamples = 64;
  // The gzip member's header and trailer.
  static constexpr uint64_t kGzipFraming = 18;

  CompressedSizeEstimate();
  ~CompressedSizeEstimate();
  CompressedSizeEstimate(const CompressedSizeEstimate&) = delete;
  CompressedSizeEstimate& operator=(const CompressedSizeEstimate&) = delete;

  // The next bytes of the stream.
  void add(std::string_view bytes);
  void add(const void* data, size_t n) { add(std::string_view(static_cast<const char*>(data), n)); }
  void add_zeros(uint64_t n);
  // The next `size` bytes of the stream are those of the file open at `fd`, from its start;
  // only the parts that fall into sampled blocks are read. Bytes that cannot be read (the file
  // shrank, or a read failed) count as incompressible: their block is not compressed.
  void add_file(int fd, uint64_t size);

  // True when some of the next `n` bytes fall into a sampled block, as the samples stand now:
  // otherwise add_file() would not read them, and the file need not be opened.
  bool samples_within(uint64_t n) const;

  // The stream's length so far; UINT64_MAX once it has reached it.
  uint64_t total() const { return pos_; }
  // What the stream added so far takes compressed, framing included; UINT64_MAX for a stream
  // that reached UINT64_MAX bytes. Further bytes may be added after it.
  uint64_t estimate();

 private:
  struct Sample {
    uint64_t block;       // its index in the stream
    std::string bytes;    // until compressed
    bool opaque = false;  // part of it could not be read: incompressible
    std::optional<uint64_t> out;  // compressed, once it is
  };
  enum class Source { Bytes, Zeros, File };

  // Adds `n` bytes; `at` is the offset of the first one in its source.
  void feed(Source source, const char* bytes, int fd, uint64_t at, uint64_t n);
  // Keeps the block gathered so far as a sample; halves the samples (keeping every other
  // block) once there are twice the least number.
  void take_sample();
  uint64_t compressed_size(std::string_view block);

  z_stream zs_{};
  bool zs_ready_ = false;
  std::vector<unsigned char> out_;
  uint64_t pos_ = 0;
  bool saturated_ = false;  // pos_ would have passed UINT64_MAX
  uint64_t stride_ = 1;     // blocks whose index is a multiple of it are sampled
  bool sampling_ = false;   // the current block is one of them
  bool opaque_ = false;     // part of the current block could not be read
  std::string block_;       // the current block's bytes so far, when it is sampled
  std::vector<Sample> samples_;
};

}  // namespace fw::collect
