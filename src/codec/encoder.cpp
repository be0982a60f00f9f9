#include <kardo/codec.h>

#include <bit>
#include <cstdlib>
#include <new>

#include "block_format.h"

namespace kardo {
namespace {

// A table entry keeps, beside the position, enough of the bytes found there
// that most candidates are confirmed or refused, and most matches measured,
// without a load from the input (a random access into the block, which
// misses the first-level cache on most matches of text). The entry's slot
// is the hash of the four bytes at its position, and the hash and bits 12
// to 31 of those bytes give back bits 0 to 15 (hash bit i is bit i xor bit
// i + 12), so bits 12 to 31 alone decide whether two words of one slot are
// equal. An entry holds the position in its low 25 bits and above them the
// key, bits 12 to 50 of the eight bytes at the position: first the 20 bits
// that decide the four bytes, then byte 4, byte 5 and three bits of byte 6.
struct alignas(64) Table {
  std::uint64_t e[TABLE_SIZE];
};

constexpr unsigned kPosBits = 25;
static_assert(BLOCK_SIZE <= std::size_t{1} << kPosBits, "positions must fit below the key");
constexpr std::uint64_t kPosMask = (std::uint64_t{1} << kPosBits) - 1;
constexpr std::uint64_t kFourMask = std::uint64_t{0xFFFFF} << kPosBits;
// Where byte 4 starts in an entry.
constexpr unsigned kByte4 = kPosBits + 20;
// A position no candidate can use: a match from it would start fewer than
// four bytes back. Slots other than the hash of the first four bytes hold
// it at first, since position 0 cannot match there, whatever the key says.
constexpr std::size_t kNoPosition = BLOCK_SIZE - 1;

// The key of the eight bytes w, in its place in an entry.
constexpr std::uint64_t key_of(std::uint64_t w) noexcept { return (w >> 12) << kPosBits; }
constexpr std::uint64_t make_entry(std::size_t pos, std::uint64_t key) noexcept { return key | pos; }
constexpr std::size_t entry_pos(std::uint64_t e) noexcept { return static_cast<std::size_t>(e & kPosMask); }
// For a key and the entry in its slot: whether the first four bytes agree.
constexpr bool same_four(std::uint64_t key, std::uint64_t e) noexcept { return ((key ^ e) & kFourMask) == 0; }

// Eight bytes from p, of which only the first avail (at least four) are
// read; the others are zero.
inline std::uint64_t load_partial(const std::uint8_t* p, std::size_t avail) noexcept {
  if (avail >= 8) return load_u64(p);
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < avail; ++i) w |= std::uint64_t{p[i]} << (8 * i);
  return w;
}

// Writes x as floor(x / 255) bytes of 0xFF and one byte of x mod 255.
inline std::uint8_t* put_length(std::uint8_t* op, std::size_t x) noexcept {
  while (x >= 255) {
    *op++ = 0xFF;
    x -= 255;
  }
  *op++ = static_cast<std::uint8_t>(x);
  return op;
}

inline std::uint8_t* put_index(std::uint8_t* op, std::uint32_t h) noexcept {
  op[0] = static_cast<std::uint8_t>(h);
  op[1] = static_cast<std::uint8_t>(h >> 8);
  return op + 2;
}

// Literal run with a copy that may store up to 15 bytes past its end; the
// caller guarantees room for them. Runs are mostly a few bytes long, so one
// chunk nearly always does.
inline std::uint8_t* put_literals_fast(std::uint8_t* op, const std::uint8_t* src, std::size_t len) noexcept {
  op = put_length(op, len);
  std::uint8_t* const end = op + len;
  do {
    copy16(op, src);
    op += 16;
    src += 16;
  } while (op < end);
  return end;
}

inline std::uint8_t* put_literals(std::uint8_t* op, const std::uint8_t* src, std::size_t len) noexcept {
  op = put_length(op, len);
  std::memcpy(op, src, len);
  return op + len;
}

// Length of the match at r against m, known to agree on their first k
// bytes. Eight bytes at a time while a full word fits before the end of the
// block.
inline std::size_t extend_match(const std::uint8_t* ip, std::size_t n, std::size_t r, std::size_t m,
                                std::size_t k) noexcept {
  while (r + k + 8 <= n) {
    const std::uint64_t x = load_u64(ip + r + k) ^ load_u64(ip + m + k);
    if (x != 0) return k + (static_cast<std::size_t>(std::countr_zero(x)) >> 3);
    k += 8;
  }
  while (r + k < n && ip[r + k] == ip[m + k]) ++k;
  return k;
}

}  // namespace

// The aligned operator new rather than std::aligned_alloc, which not every
// C runtime has (Windows' lacks it).
EncodeContext::EncodeContext() noexcept
    : table_(::operator new (sizeof(Table), std::align_val_t{alignof(Table)}, std::nothrow)) {}
EncodeContext::~EncodeContext() { ::operator delete (table_, std::align_val_t{alignof(Table)}); }
EncodeContext& EncodeContext::operator=(EncodeContext&& o) noexcept {
  if (this != &o) {
    ::operator delete (table_, std::align_val_t{alignof(Table)});
    table_ = o.table_;
    o.table_ = nullptr;
  }
  return *this;
}

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  EncodeContext ctx;
  return encode_block(in, out, ctx);
}

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                         EncodeContext& ctx) noexcept {
  const std::size_t n = in.size();
  if (n == 0 || n > BLOCK_SIZE || out.size() < max_compressed_size(n) || !ctx.valid()) return 0;
  const std::uint8_t* const ip = in.data();
  std::uint8_t* op = out.data();
  if (n < 1 + MIN_MATCH) return static_cast<std::size_t>(put_literals(op, ip, n) - op);

  // The caller's: reused from block to block, never on the stack.
  Table& table = *static_cast<Table*>(ctx.table());
  // Every entry stands for position 0 until replaced; it can match only in
  // the slot of the first four bytes' hash.
  {
    const std::uint64_t w0 = load_partial(ip, n);
    const std::uint64_t never = make_entry(kNoPosition, 0);
    for (std::uint64_t& e : table.e) e = never;
    table.e[context_hash(static_cast<std::uint32_t>(w0))] = make_entry(0, key_of(w0));
  }

  std::size_t anchor = 0;
  std::size_t r = 1;

  // Room ahead: the 8-byte loads up to r + 14 (and at the same offsets
  // from a match source, which lies before r), and a literal copy
  // overshooting by up to 15 bytes. The output never runs ahead of the
  // input by more than one byte per 255 plus one, so distance from the
  // input end is also room in out.
  if (n > kSlopBytes) {
    const std::size_t fast_end = n - kSlopBytes;
    while (r < fast_end) {
      // Four positions a round, hashed from one load. Each table write must
      // be seen by the read at the next position, which program order gives.
      const std::uint64_t w01 = load_u64(ip + r);
      const std::uint64_t w23 = load_u64(ip + r + 2);
      const std::uint64_t mixed = hash_mix(w01);
      std::uint64_t key = 0, e = 0;
      std::uint32_t h = 0;
      unsigned i = 0;
      for (; i < 4; ++i) {
        h = mixed_hash(mixed, i);
        key = key_of((i < 2 ? w01 : w23) >> (8 * (i & 1)));
        e = table.e[h];
        table.e[h] = make_entry(r + i, key);
        if (same_four(key, e)) break;
      }
      r += i;
      if (i == 4) continue;
      std::size_t m = entry_pos(e);
      // Candidates one to three bytes back would overlap the four bytes the
      // decoder has not yet seen; they are replaced but never used.
      if (m + MIN_MATCH > r) {
        ++r;
        continue;
      }

      op = put_literals_fast(op, ip + anchor, r - anchor);
      // On text most matches are followed at once by another; the loop
      // takes them without going back through the scan above.
      for (;;) {
        // Most matches end at byte 4, 5 or 6, which the entry shows; the
        // entries of those three next positions are fetched meanwhile, so
        // the chain from one match to the next waits on no load (and the
        // fourth's is asked for, for a match of seven).
        const std::uint64_t ahead = load_u64(ip + r + 4);
        const std::uint64_t ahead_mixed = hash_mix(ahead);
        const std::uint64_t e4 = table.e[mixed_hash(ahead_mixed, 0)];
        const std::uint64_t e5 = table.e[mixed_hash(ahead_mixed, 1)];
        const std::uint64_t e6 = table.e[mixed_hash(ahead_mixed, 2)];
        __builtin_prefetch(&table.e[mixed_hash(ahead_mixed, 3)]);
        // Bytes 4, 5 and three bits of byte 6: 64 when all agree.
        const auto tz = static_cast<unsigned>(std::countr_zero((key ^ e) >> kByte4));
        std::size_t k;
        if (tz < 64) [[likely]] {
          k = MIN_MATCH + (tz >> 3);
        } else {
          const std::uint64_t x = load_u64(ip + r + 6) ^ load_u64(ip + m + 6);
          k = x != 0 ? 6 + (static_cast<std::size_t>(std::countr_zero(x)) >> 3)
                     : extend_match(ip, n, r, m, 14);
        }
        op = put_index(op, h);
        op = put_length(op, k - MIN_MATCH);
        r += k;
        anchor = r;
        if (r >= fast_end) break;
        const std::uint64_t w = load_u64(ip + r);
        key = key_of(w);
        if (k <= 6) [[likely]] {
          h = mixed_hash(ahead_mixed, static_cast<unsigned>(k - MIN_MATCH));
          // Without a branch or a trip through memory: k is as likely 4 as not.
          const std::uint64_t is5 = std::uint64_t{0} - (k == 5), is6 = std::uint64_t{0} - (k == 6);
          e = (e4 & ~(is5 | is6)) | (e5 & is5) | (e6 & is6);
        } else {
          h = context_hash(static_cast<std::uint32_t>(w));
          e = table.e[h];
        }
        table.e[h] = make_entry(r, key);
        m = entry_pos(e);
        if (!same_four(key, e) || m + MIN_MATCH > r) {
          ++r;
          break;
        }
        *op++ = 0;  // no literals between the two matches
      }
    }
  }

  // The last stretch, byte by byte with exact loads and copies; the keys
  // written here lack the bytes past the end, so only their first four
  // bytes are trusted.
  while (r + MIN_MATCH <= n) {
    const std::uint64_t w = load_partial(ip + r, n - r);
    const std::uint32_t h = context_hash(static_cast<std::uint32_t>(w));
    const std::uint64_t key = key_of(w);
    const std::uint64_t e = table.e[h];
    table.e[h] = make_entry(r, key);
    if (!same_four(key, e) || entry_pos(e) + MIN_MATCH > r) {
      ++r;
      continue;
    }
    op = put_literals(op, ip + anchor, r - anchor);
    const std::size_t k = extend_match(ip, n, r, entry_pos(e), MIN_MATCH);
    op = put_index(op, h);
    op = put_length(op, k - MIN_MATCH);
    r += k;
    anchor = r;
  }
  if (n > anchor) op = put_literals(op, ip + anchor, n - anchor);
  return static_cast<std::size_t>(op - out.data());
}

}  // namespace kardo
