// kardo block codec: a single-pass LZP coder for blocks of up to 32 MiB.
//
// A block is coded on its own; a match names an entry of a 65,536-entry
// prediction table instead of an offset. The functions here do no I/O and
// never throw. The table lives in a context the caller owns and reuses
// (EncodeContext, DecodeContext), never on the stack: every function runs
// on a small thread stack. The overloads without a context take one from the
// heap for the call. The forms that publish their progress to another
// thread, or read input while another thread brings it, are in
// <kardo/codec_stream.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kardo {

// Largest block the coder accepts and the largest a compressed block may
// decode to.
inline constexpr std::size_t BLOCK_SIZE = 33554432;

// Worst-case size of the compressed form of an n-byte block: all literals.
constexpr std::size_t max_compressed_size(std::size_t n) noexcept { return n + n / 255 + 1; }

namespace codec_detail {
struct EncodeTable;  // 512 KiB, the encoder's
struct DecodeTable;  // 256 KiB, the decoder's
}  // namespace codec_detail

// A coder's table, allocated once and reused for every block coded with
// it; one call at a time. valid() is false when the memory could not be
// had.
template <class Table>
class CoderContext {
 public:
  CoderContext() noexcept;
  // Holds no table (not valid); for contexts taken only when first needed.
  explicit CoderContext(std::nullptr_t) noexcept : table_(nullptr) {}
  ~CoderContext();
  CoderContext(CoderContext&& o) noexcept : table_(o.table_) { o.table_ = nullptr; }
  CoderContext& operator=(CoderContext&& o) noexcept {
    if (this != &o) {
      CoderContext old(static_cast<CoderContext&&>(*this));
      table_ = o.table_;
      o.table_ = nullptr;
    }
    return *this;
  }
  CoderContext(const CoderContext&) = delete;
  CoderContext& operator=(const CoderContext&) = delete;
  bool valid() const noexcept { return table_ != nullptr; }
  Table* table() const noexcept { return table_; }

 private:
  Table* table_;
};
// Built in the codec library, which knows the tables.
extern template class CoderContext<codec_detail::EncodeTable>;
extern template class CoderContext<codec_detail::DecodeTable>;

using EncodeContext = CoderContext<codec_detail::EncodeTable>;
using DecodeContext = CoderContext<codec_detail::DecodeTable>;

// How hard the encoder works for a smaller block. Every strength gives
// blocks in the one format, which decode_block (and every earlier kardo)
// restores; a block depends on its bytes and the strength only.
enum class Strength : std::uint8_t {
  // The encoder of earlier versions of kardo, byte for byte, and the
  // fastest: its table runs three positions ahead of the decoder's, so it
  // refuses candidates one to three bytes back, and runs of one byte or of
  // a two- or three-byte pattern stay literals.
  classic = 1,
  // Keeps the decoder's own table, so runs compress; the first match found
  // is taken (greedy).
  runs = 2,
  // As runs, and a match waits one position when the next one is longer.
  lazy = 3,
  // Looks two positions ahead.
  lazy2 = 4,
  // Looks four positions ahead and takes no match of only four bytes.
  lazy4 = 5,
  // As lazy4, and cuts a match short where the next one then ends further
  // on: the smallest blocks, at about a third of classic's speed.
  smallest = 6,
};
inline constexpr Strength STRONGEST = Strength::smallest;

// The strength of a compressor-style level 1 to 9 (as in gzip -1 .. -9):
// 1 to 5 the strengths in order, 6 and above the smallest; below 1, classic.
constexpr Strength strength_of_level(int level) noexcept {
  if (level <= 1) return Strength::classic;
  if (level >= static_cast<int>(STRONGEST)) return STRONGEST;
  return static_cast<Strength>(level);
}

// Whether s names one of the strengths above.
constexpr bool valid_strength(Strength s) noexcept { return s >= Strength::classic && s <= STRONGEST; }

// Compresses in (1 to BLOCK_SIZE bytes) into out and returns the number of
// bytes written. out must hold at least max_compressed_size(in.size())
// bytes; an empty, oversized input, a smaller out, an invalid ctx or an
// unknown strength gives 0.
std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, EncodeContext& ctx,
                         Strength strength = Strength::classic) noexcept;
// The same with a context of its own (0 also when it cannot be had).
std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                         Strength strength = Strength::classic) noexcept;

enum class DecodeStatus {
  ok,
  truncated,  // a length code, literal run or table index runs past the end
  overflow,   // the block would decode to more than out can hold
  bad_match,  // a match starts before output position 4
  no_memory,  // the context holds no table
};

struct DecodeResult {
  DecodeStatus status;
  std::size_t size;  // bytes written to out (valid only when status is ok)
};

// Decompresses one compressed block into out, from its start. At most
// min(out.size(), BLOCK_SIZE) bytes are produced; nothing outside in and
// out is read or written, whatever in holds.
DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          DecodeContext& ctx) noexcept;
// The same with a context of its own (no_memory when it cannot be had).
DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

// What decode_block would give for in (into an out of BLOCK_SIZE bytes),
// found from its lengths alone, without decoding: the same status, and the
// same size when that is ok. It keeps no table and writes no output;
// reads nothing but in.
DecodeResult decoded_size(std::span<const std::uint8_t> in) noexcept;

// Most bytes a compressed block of n bytes can decode to: 255 per byte at
// most, and never more than BLOCK_SIZE. An out of max_decoded_size(in.size())
// bytes is enough for every block decode_block accepts.
constexpr std::size_t max_decoded_size(std::size_t n) noexcept {
  return n < BLOCK_SIZE / 255 ? n * 255 : BLOCK_SIZE;
}

// Compresses in (1 to BLOCK_SIZE bytes) into a new buffer holding exactly the
// compressed block. Returns an empty vector when in is empty or larger than
// BLOCK_SIZE, when the buffer cannot be allocated or strength is unknown.
std::vector<std::uint8_t> encode_block(std::span<const std::uint8_t> in,
                                       Strength strength = Strength::classic) noexcept;

// A short English description of status, such as "truncated block", for
// error messages; never null.
const char* decode_status_message(DecodeStatus status) noexcept;

}  // namespace kardo
