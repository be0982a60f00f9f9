/*
 * Computes the 64-bit XXH3 hash of a byte stream, however the update calls split it. Up to 240
 * bytes stay in the buffer and digest hashes them whole; longer input is folded, 64 bytes at a
 * time, into eight lanes that are scrambled after each 1024-byte block. update holds back at least
 * one byte, because the final 64 bytes are keyed differently and only digest knows where they lie.
 * This needs a BUFFER of at least 240 bytes that is a multiple of STRIPE.
 */
#include "xxh3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/byte_order.h"

namespace kardo {
namespace {

constexpr std::uint64_t P32_1 = 0x9E3779B1U;
constexpr std::uint64_t P32_2 = 0x85EBCA77U;
constexpr std::uint64_t P32_3 = 0xC2B2AE3DU;
constexpr std::uint64_t P64_1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t P64_2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t P64_3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t P64_4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t P64_5 = 0x27D4EB2F165667C5ULL;

// The default secret (192 bytes).
constexpr std::uint8_t SECRET[192] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c,
    0xde, 0xd4, 0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f,
    0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21,
    0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c,
    0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb, 0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3,
    0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19, 0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8,
    0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7, 0xc7, 0x0b, 0x4f, 0x1d,
    0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78, 0x73, 0x64,
    0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e,
    0x2b, 0x16, 0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce,
    0x45, 0xcb, 0x3a, 0x8f, 0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};

constexpr std::size_t STRIPE = 64;
// Each stripe's key starts 8 bytes after the one before, so (192 - 64) / 8 = 16 stripes, 1024
// bytes, make a block.
constexpr std::size_t STRIPES_PER_BLOCK = (sizeof SECRET - STRIPE) / 8;  // 16
constexpr std::size_t SCRAMBLE_SECRET = sizeof SECRET - STRIPE;
// 192 - 64 - 7 = 121, not a multiple of 8, so the final stripe's key shares no offset with an
// ordinary stripe's.
constexpr std::size_t LAST_STRIPE_SECRET = sizeof SECRET - STRIPE - 7;
constexpr std::size_t MERGE_SECRET = 11;

// r must be 1 to 63: 0 would shift right by 64, which is undefined.
std::uint64_t rotl(std::uint64_t v, int r) noexcept { return v << r | v >> (64 - r); }

// The 128-bit product of a and b, its two halves xored.
std::uint64_t mul_fold(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
  __extension__ typedef unsigned __int128 u128;
  const u128 p = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
#else
  constexpr std::uint64_t M = 0xFFFFFFFF;
  const std::uint64_t lo_lo = (a & M) * (b & M);
  const std::uint64_t hi_lo = (a >> 32) * (b & M);
  const std::uint64_t lo_hi = (a & M) * (b >> 32);
  const std::uint64_t hi_hi = (a >> 32) * (b >> 32);
  // Cannot overflow: at most 2 * (2^32 - 1) + (2^32 - 1)^2 = 2^64 - 1.
  const std::uint64_t cross = (lo_lo >> 32) + (hi_lo & M) + lo_hi;
  const std::uint64_t upper = (hi_lo >> 32) + (cross >> 32) + hi_hi;
  const std::uint64_t lower = cross << 32 | (lo_lo & M);
  return lower ^ upper;
#endif
}

std::uint64_t avalanche(std::uint64_t h) noexcept {
  h ^= h >> 37;
  h *= 0x165667919E3779F9ULL;
  return h ^ h >> 32;
}

std::uint64_t avalanche64(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= P64_2;
  h ^= h >> 29;
  h *= P64_3;
  return h ^ h >> 32;
}

std::uint64_t rrmxmx(std::uint64_t h, std::uint64_t len) noexcept {
  h ^= rotl(h, 49) ^ rotl(h, 24);
  h *= 0x9FB21C651E98DF25ULL;
  h ^= (h >> 35) + len;
  h *= 0x9FB21C651E98DF25ULL;
  return h ^ h >> 28;
}

std::uint64_t mix16(const std::uint8_t* p, const std::uint8_t* secret) noexcept {
  return mul_fold(load_u64(p) ^ load_u64(secret), load_u64(p + 8) ^ load_u64(secret + 8));
}

// Inputs of up to 240 bytes, hashed whole.
std::uint64_t hash_short(const std::uint8_t* p, std::size_t n) noexcept {
  const std::uint8_t* s = SECRET;
  const std::uint64_t len = n;
  if (n == 0) return avalanche64(load_u64(s + 56) ^ load_u64(s + 64));
  if (n <= 3) {
    // One formula for three lengths: n = 1 uses p[0] three times, n = 2 reads p[0], p[1], p[1],
    // and n = 3 each byte once. The length in bits 8-15 tells them apart.
    const std::uint32_t combined = std::uint32_t{p[0]} << 16 | std::uint32_t{p[n >> 1]} << 24 |
                                   std::uint32_t{p[n - 1]} | static_cast<std::uint32_t>(n) << 8;
    return avalanche64(combined ^ (std::uint64_t{load_u32(s)} ^ load_u32(s + 4)));
  }
  if (n <= 8) {
    // The two reads overlap below 8 bytes: for n = 5 they take bytes 1-4 (low half) and 0-3 (high
    // half), so nothing past the end is read.
    const std::uint64_t v = load_u32(p + n - 4) + (std::uint64_t{load_u32(p)} << 32);
    return rrmxmx(v ^ (load_u64(s + 8) ^ load_u64(s + 16)), len);
  }
  if (n <= 16) {
    const std::uint64_t lo = load_u64(p) ^ (load_u64(s + 24) ^ load_u64(s + 32));
    const std::uint64_t hi = load_u64(p + n - 8) ^ (load_u64(s + 40) ^ load_u64(s + 48));
    return avalanche(len + byte_reversed(lo) + hi + mul_fold(lo, hi));
  }
  std::uint64_t acc = len * P64_1;
  if (n <= 128) {
    // Pairs from both ends, as many as the length has 32-byte steps.
    for (std::size_t i = (n - 1) / 32 + 1; i-- > 0;) {
      // For n = 100, i runs from 3 to 0: i = 3 takes bytes 48-63 and 36-51, i = 0 bytes 0-15 and
      // 84-99. The pieces may overlap but leave no gap.
      acc += mix16(p + 16 * i, s + 32 * i);
      acc += mix16(p + n - 16 * (i + 1), s + 32 * i + 16);
    }
    return avalanche(acc);
  }
  for (std::size_t i = 0; i < 8; ++i) acc += mix16(p + 16 * i, s + 16 * i);
  acc = avalanche(acc);
  for (std::size_t i = 8; i < n / 16; ++i) acc += mix16(p + 16 * i, s + 16 * (i - 8) + 3);
  // The last 16 bytes, covering what the loop left: n = 200 has 12 whole pieces up to byte 191,
  // and this reads 184-199.
  acc += mix16(p + n - 16, s + 136 - 17);
  return avalanche(acc);
}

using Acc = std::array<std::uint64_t, 8>;

void accumulate_stripe(Acc& acc, const std::uint8_t* p, const std::uint8_t* secret) noexcept {
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t v = load_u64(p + 8 * i);
    const std::uint64_t k = v ^ load_u64(secret + 8 * i);
    // The raw input goes to the neighbouring lane, so it still counts when a zero half of k makes
    // the product below 0.
    acc[i ^ 1] += v;
    acc[i] += (k & 0xFFFFFFFF) * (k >> 32);
  }
}

void scramble(Acc& acc) noexcept {
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t a = acc[i];
    a ^= a >> 47;
    a ^= load_u64(SECRET + SCRAMBLE_SECRET + 8 * i);
    acc[i] = a * P32_1;
  }
}

// Consumes whole stripes; the caller guarantees that at least one byte of
// input follows them, since the input's final stripe is hashed differently.
void consume(Acc& state, std::size_t& in_block, const std::uint8_t* p, std::size_t stripes) noexcept {
  Acc acc = state;  // a local copy: the input bytes may not alias it, so it stays in registers
  while (stripes > 0) {
    // Stops at the block's end: with in_block 14 and 5 stripes, 2 are taken, the lanes scrambled,
    // then 3 more start the key afresh.
    const std::size_t k = std::min(stripes, STRIPES_PER_BLOCK - in_block);
    for (std::size_t j = 0; j < k; ++j) accumulate_stripe(acc, p + STRIPE * j, SECRET + 8 * (in_block + j));
    p += STRIPE * k;
    stripes -= k;
    in_block += k;
    if (in_block == STRIPES_PER_BLOCK) {
      scramble(acc);
      in_block = 0;
    }
  }
  state = acc;
}

}  // namespace

void Xxh3::reset() noexcept {
  acc_ = {P32_3, P64_1, P64_2, P64_3, P64_4, P32_2, P64_5, P32_1};
  total_ = 0;
  stripes_in_block_ = 0;
  buffered_ = 0;
}

void Xxh3::update(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (n == 0) return;
  total_ += n;
  // An exactly full buffer also waits, as it may be the end of the input.
  if (n <= BUFFER - buffered_) {
    std::memcpy(buffer_.data() + buffered_, p, n);
    buffered_ += n;
    return;
  }
  // More than a buffer's worth is at hand now, so every stripe consumed
  // below has at least one byte after it.
  if (buffered_ > 0) {
    const std::size_t fill = BUFFER - buffered_;
    std::memcpy(buffer_.data() + buffered_, p, fill);
    p += fill;
    n -= fill;
    consume(acc_, stripes_in_block_, buffer_.data(), BUFFER / STRIPE);
  }
  if (n > STRIPE) {
    // n = 128 gives 1 stripe and leaves 64 bytes; n = 129 gives 2 and leaves 1.
    const std::size_t stripes = (n - 1) / STRIPE;
    consume(acc_, stripes_in_block_, p, stripes);
    p += STRIPE * stripes;
    n -= STRIPE * stripes;
    // digest may need the stripe consumed last to complete a short tail. The copy below writes at
    // most 64 bytes at the front, so this one survives.
    std::memcpy(buffer_.data() + BUFFER - STRIPE, p - STRIPE, STRIPE);
  }
  std::memcpy(buffer_.data(), p, n);  // 1 to STRIPE bytes
  buffered_ = n;
}

std::uint64_t Xxh3::digest() const noexcept {
  if (total_ <= 240) return hash_short(buffer_.data(), buffered_);
  // Works on copies, so more updates can follow a digest.
  Acc acc = acc_;
  std::size_t in_block = stripes_in_block_;
  std::array<std::uint8_t, STRIPE> tail;
  const std::uint8_t* last = nullptr;
  if (buffered_ >= STRIPE) {
    // 200 buffered bytes give 3 stripes; the final one, bytes 136-199, overlaps the third.
    consume(acc, in_block, buffer_.data(), (buffered_ - 1) / STRIPE);
    last = buffer_.data() + buffered_ - STRIPE;
  } else {
    // The final stripe starts in the bytes consumed last.
    const std::size_t before = STRIPE - buffered_;
    // With 10 bytes buffered, 54 come from the buffer's end, where update left the last consumed
    // stripe.
    std::memcpy(tail.data(), buffer_.data() + BUFFER - before, before);
    std::memcpy(tail.data() + before, buffer_.data(), buffered_);
    last = tail.data();
  }
  accumulate_stripe(acc, last, SECRET + LAST_STRIPE_SECRET);
  std::uint64_t h = total_ * P64_1;
  // Folds the eight lanes in pairs, each pair keyed by 16 secret bytes from offset 11 on, into a
  // sum seeded with the length.
  for (std::size_t i = 0; i < 4; ++i)
    h += mul_fold(acc[2 * i] ^ load_u64(SECRET + MERGE_SECRET + 16 * i),
                  acc[2 * i + 1] ^ load_u64(SECRET + MERGE_SECRET + 16 * i + 8));
  return avalanche(h);
}

}  // namespace kardo
