// The built-in XXH3-64 against the system's xxHash (when the build has it)
// for every length class and any split of the input into pieces, and against
// digests taken from that library, which hold without it.
#include "format/xxh3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(KARDO_SYSTEM_XXHASH)
#include <xxhash.h>
#endif

namespace kardo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// splitmix64: a fixed stream, so the known digests below stay valid.
struct Random {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ z >> 30) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ z >> 27) * 0x94D049BB133111EBULL;
    return z ^ z >> 31;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

Bytes data(std::size_t n, std::uint64_t seed) {
  Random r{seed};
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(r.next() >> 56);
  return b;
}

std::uint64_t whole(const Bytes& b, std::size_t n) {
  Xxh3 h;
  h.update({b.data(), n});
  return h.digest();
}

// Piece sizes: all ones, or a mix of tiny, stripe-sized, block-sized and
// large pieces, so that buffered tails meet every boundary.
std::uint64_t in_pieces(Xxh3& h, const Bytes& b, std::size_t n, Random& r, bool single_bytes) {
  h.reset();
  for (std::size_t at = 0; at < n;) {
    std::size_t k = 1;
    if (!single_bytes) {
      const std::size_t limits[] = {3, 70, 300, 1100, 300000};
      k = 1 + r.below(limits[r.below(std::size(limits))]);
    }
    k = std::min(k, n - at);
    h.update({b.data() + at, k});
    at += k;
  }
  return h.digest();
}

TEST(Xxh3, KnownDigests) {
  // From libxxhash 0.8.1's XXH3_64bits on data(n, 1): one row per length class
  // and its bounds, then stripes, a whole block plus one, and several blocks.
  struct Row {
    std::size_t n;
    std::uint64_t digest;
  };
  const Row rows[] = {
      {0, 0x2D06800538D394C2ULL},    {1, 0x0005B2E934CEEF7DULL},    {2, 0x4A993068F684E8E5ULL},
      {3, 0xF8D291982A08C447ULL},    {4, 0x0EB11F29C93E824DULL},    {8, 0x25882EAEB1591488ULL},
      {9, 0x615F666363B0178BULL},    {16, 0xB93E91CE3161A60AULL},   {17, 0x59DC03D16312076CULL},
      {32, 0x2A9DD932B27A2DEDULL},   {33, 0x4B589DB038530783ULL},   {64, 0xF0B8980B1545E2C6ULL},
      {65, 0x3C820AC0FEA19BBCULL},   {96, 0x1F8B896F1D620ED6ULL},   {97, 0xA2E1FF9A561A77C5ULL},
      {128, 0x60913B3E93A80B76ULL},  {129, 0x4FC8A0596FA5721BULL},  {240, 0x785B6950F5948A7CULL},
      {241, 0x7B4185FACCE45D73ULL},  {255, 0x57185698C37238B0ULL},  {256, 0x7779652A8B8C616FULL},
      {257, 0xE6783ADECF06C97DULL},  {1024, 0xF396815F4967F641ULL}, {1025, 0x32E9E6DB383AEADEULL},
      {1088, 0x3ED3FC66AC321C7BULL}, {2100, 0x0412F5D807BA05D9ULL}, {1024 * 1024 + 7, 0x2A0F238BBAB464BAULL},
  };
  const Bytes b = data(1024 * 1024 + 7, 1);
  Xxh3 h;
  Random r{2};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    EXPECT_EQ(whole(b, row.n), row.digest);
    EXPECT_EQ(in_pieces(h, b, row.n, r, row.n <= 2100), row.digest);
    EXPECT_EQ(in_pieces(h, b, row.n, r, false), row.digest);
  }
}

TEST(Xxh3, DigestLeavesTheStateAsItWas) {
  const Bytes b = data(5000, 3);
  Xxh3 h;
  h.update({b.data(), 1000});
  const std::uint64_t first = h.digest();
  EXPECT_EQ(h.digest(), first);
  h.update({b.data() + 1000, 4000});
  EXPECT_EQ(h.digest(), whole(b, 5000));
  h.reset();
  EXPECT_EQ(h.digest(), whole(b, 0));
}

#if defined(KARDO_SYSTEM_XXHASH)

TEST(Xxh3, EqualsTheLibraryForEveryLengthUpTo2100) {
  const Bytes b = data(2100, 4);
  Xxh3 h;
  Random r{5};
  for (std::size_t n = 0; n <= b.size(); ++n) {
    SCOPED_TRACE(n);
    const std::uint64_t expected = XXH3_64bits(b.data(), n);
    ASSERT_EQ(whole(b, n), expected);
    ASSERT_EQ(in_pieces(h, b, n, r, false), expected);
    if (n <= 600) {
      ASSERT_EQ(in_pieces(h, b, n, r, true), expected);
    }
  }
}

TEST(Xxh3, EqualsTheLibraryOnLargeInputsInMixedPieces) {
  const Bytes b = data(5 * 1024 * 1024, 6);
  Random r{7};
  for (const std::size_t n : {std::size_t{1024 * 1024 + 7}, b.size()}) {
    SCOPED_TRACE(n);
    const std::uint64_t expected = XXH3_64bits(b.data(), n);
    EXPECT_EQ(whole(b, n), expected);
    Xxh3 h;
    for (int round = 0; round < 4; ++round) EXPECT_EQ(in_pieces(h, b, n, r, false), expected);
  }
  // Digests taken part way agree with the library's for that prefix.
  Xxh3 h;
  std::size_t at = 0;
  while (at < b.size()) {
    const std::size_t k = std::min(b.size() - at, 1 + r.below(200000));
    h.update({b.data() + at, k});
    at += k;
    ASSERT_EQ(h.digest(), XXH3_64bits(b.data(), at)) << at;
  }
}

#else

TEST(Xxh3, EqualsTheLibrary) { GTEST_SKIP() << "built without the system's xxHash: known digests only"; }

#endif

}  // namespace
}  // namespace kardo
