// What a stream will take once gzip-compressed (deflate level 6, as the report archive is),
// told before it is written without compressing all of it. The stream's head is compressed as
// it comes and counted exactly; the rest is cut into blocks, one block drawn at random from
// each run of equally many is kept as a sample, and the samples' ratio is taken for the rest.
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
  // A sampled block, as long as deflate's window. It counts for what it adds to the output of
  // the blocks just before it, compressed with them as one stream: it finds the matches its
  // first bytes find in the archive, and its code tables are fitted to about as many symbols as
  // the archive's. Compressed alone, a block of many small files is told 5 to 12 per cent
  // larger than it takes in the archive; behind one block, about one per cent; behind three,
  // a few tenths of one.
  static constexpr size_t kBlockBytes = 32 * 1024;
  static constexpr size_t kContextBlocks = 3;
  // The rest is cut into runs of `stride` blocks (a power of two), each of which gives one
  // sample drawn at random; once twice this many runs have gone by, neighbouring runs are
  // joined, each pair keeping one of its two samples at random. A rest of up to 4 MiB is thus
  // compressed whole, and a longer one sampled by 64 to 128 blocks spread over it, wherever its
  // bytes lie: no layout of a file can know beforehand which blocks are read. Samples keep
  // their bytes and those before them until an estimate is asked for: at most 16 MiB of memory
  // meanwhile (4 MiB while every block is a sample), and at most 16 MiB of compression for an
  // estimate (besides the head). Whatever the length of the rest, bytes cost nothing unless
  // they fall into a sample or the blocks before one: those between are stepped over without a
  // look, so that the time taken follows the samples drawn, some 64 for each doubling of the
  // length.
  static constexpr size_t kMinSamples = 64;
  // The gzip member's header and trailer.
  static constexpr uint64_t kGzipFraming = 18;

  // `seed` draws the samples: the same seed and stream give the same estimate.
  explicit CompressedSizeEstimate(uint64_t seed);
  ~CompressedSizeEstimate();
  CompressedSizeEstimate(const CompressedSizeEstimate&) = delete;
  CompressedSizeEstimate& operator=(const CompressedSizeEstimate&) = delete;

  // The next bytes of the stream's head, which is compressed as the archive compresses it and
  // counted exactly, and so is the first block of the rest after a head. Once bytes of the
  // rest have come, these count as rest too.
  void add_head(std::string_view bytes);
  void add_head_zeros(uint64_t n);

  // The next bytes of the rest.
  void add(std::string_view bytes);
  void add(const void* data, size_t n) { add(std::string_view(static_cast<const char*>(data), n)); }
  void add_zeros(uint64_t n);
  // The next `size` bytes of the stream are those of the file open at `fd`, from its start;
  // only the parts that fall into a sample, the blocks before one or the block after the head
  // are read. Bytes that cannot be read (the file shrank, or a read failed) count as
  // incompressible in a sample, and as unknown before one.
  void add_file(int fd, uint64_t size);

  // True when some of the next `n` bytes would be read, as the samples stand now: otherwise
  // add_file() would not read them, and the file need not be opened.
  bool samples_within(uint64_t n) const;

  // The stream's length so far; UINT64_MAX once it has reached it.
  uint64_t total() const { return pos_; }
  // What the stream added so far takes compressed, framing included; UINT64_MAX for a stream
  // that reached UINT64_MAX bytes. Further bytes may be added after it.
  uint64_t estimate();

 private:
  struct Sample {
    std::string before;   // the bytes just before it, as far as they are known, up to kContextBlocks
    std::string bytes;    // until compressed
    bool opaque = false;  // part of it could not be read: incompressible
    std::optional<uint64_t> out;  // compressed, once it is
  };
  enum class Source { Bytes, Zeros, File };

  // Adds `n` bytes of the rest; `at` is the offset of the first one in its source.
  void feed(Source source, const char* bytes, int fd, uint64_t at, uint64_t n);
  // Compresses bytes with the head.
  void to_head(std::string_view bytes);
  // True while bytes after a head are compressed with it.
  bool joining() const;
  // Ends the block `block` gathered in block_: a sample, or one before the next sample.
  void block_gathered(uint64_t block);
  // Draws the sample of the run after the one holding block `block`, joining runs first when
  // twice the least number have gone by.
  void draw_after(uint64_t block);
  uint64_t random();
  // What `blocks`, one after the other, add to the compressed output behind `before`.
  uint64_t compressed_size(std::string_view before, const std::vector<std::string_view>& blocks);
  // Compresses into out_, counting the output; Z_FINISH ends the stream.
  bool deflate_counting(z_stream& zs, std::string_view in, int flush, uint64_t& out);
  // The bytes before the rest's block `block`, up to kContextBlocks, as far as they are known.
  std::string before_of(uint64_t block) const;
  // The same for the sample at `k` while every block is a sample.
  std::string before_among_samples(size_t k) const;

  z_stream zs_{};  // the samples' compressor
  bool zs_ready_ = false;
  z_stream head_zs_{};  // the head's, which runs along it
  bool head_ready_ = false;
  uint64_t head_out_ = 0;     // compressed so far
  uint64_t head_given_ = 0;   // the head's bytes as given
  uint64_t head_bytes_ = 0;   // and with the block after it, as far as it has come
  bool join_cut_ = false;     // a byte of that block could not be read: the rest begins there
  std::string head_tail_;     // the head's last bytes, at least kContextBlocks of them when it has them
  std::vector<unsigned char> out_;

  uint64_t pos_ = 0;          // of the whole stream
  bool saturated_ = false;    // pos_ would have passed UINT64_MAX
  uint64_t rng_;
  uint64_t stride_ = 1;       // the blocks of a run
  uint64_t next_ = 0;         // the next sample's block: the current one or a later one
  bool opaque_ = false;       // part of the block being gathered could not be read
  std::string block_;         // the block being gathered: the next sample or one before it
  // The last blocks gathered that could be read wholly, by index, the latest last.
  std::vector<std::pair<uint64_t, std::string>> recent_;
  std::vector<Sample> samples_;
};

}  // namespace fw::collect
