// The fast block codec against the plain one in reference_codec: the same
// compressed bytes for every input, the same output for every block, and
// the same status for every damaged block. Every buffer handed to either
// coder ends in a guard zone (poisoned under AddressSanitizer, checked for
// stray writes otherwise), so a fast loop that reads or writes past the
// ends it was given fails here.
#include <kardo/codec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "reference_codec.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define KARDO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KARDO_TEST_ASAN 1
#endif
#endif
#ifdef KARDO_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kardo {
namespace {

using test::Bytes;

// A buffer of exactly the size asked for, followed by a guard zone.
class Area {
 public:
  static constexpr std::size_t kGuard = 256;
  static constexpr std::uint8_t kFill = 0xA5;

  explicit Area(std::size_t n) : buf_(n + kGuard, kFill), n_(n) { poison(true); }
  explicit Area(const Bytes& contents) : buf_(contents), n_(contents.size()) {
    buf_.resize(n_ + kGuard, kFill);
    poison(true);
  }
  ~Area() { poison(false); }
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  std::span<std::uint8_t> span() { return {buf_.data(), n_}; }
  Bytes prefix(std::size_t len) const { return Bytes(buf_.begin(), buf_.begin() + len); }

  bool guard_intact() {
    poison(false);
    const bool ok = std::all_of(buf_.begin() + n_, buf_.end(), [](std::uint8_t b) { return b == kFill; });
    poison(true);
    return ok;
  }

 private:
  void poison([[maybe_unused]] bool on) {
#ifdef KARDO_TEST_ASAN
    if (on)
      ASAN_POISON_MEMORY_REGION(buf_.data() + n_, kGuard);
    else
      ASAN_UNPOISON_MEMORY_REGION(buf_.data() + n_, kGuard);
#endif
  }

  Bytes buf_;
  std::size_t n_;
};

// Encodes in with both coders, checks they agree, and returns the block.
Bytes encode_both(const Bytes& in) {
  Area src(in);
  Area fast(max_compressed_size(in.size()));
  Area ref(max_compressed_size(in.size()));
  const std::size_t nf = encode_block(src.span(), fast.span());
  const std::size_t nr = reference::encode_block(src.span(), ref.span());
  EXPECT_TRUE(fast.guard_intact()) << "encoder wrote past its output area";
  EXPECT_EQ(nf, nr);
  const Bytes coded = fast.prefix(nf);
  EXPECT_TRUE(coded == ref.prefix(nr)) << "encoders disagree";
  return coded;
}

// Decodes block with both coders into areas of out_size bytes and checks
// that they agree on the status, the size and, when ok, the bytes.
DecodeResult decode_both(const Bytes& block, std::size_t out_size) {
  Area src(block);
  Area fast(out_size);
  Area ref(out_size);
  const DecodeResult rf = decode_block(src.span(), fast.span());
  const DecodeResult rr = reference::decode_block(src.span(), ref.span());
  EXPECT_TRUE(fast.guard_intact()) << "decoder wrote past its output area";
  EXPECT_EQ(rf.status, rr.status);
  EXPECT_EQ(rf.size, rr.size);
  if (rf.status == DecodeStatus::ok && rr.status == DecodeStatus::ok && rf.size == rr.size) {
    EXPECT_TRUE(fast.prefix(rf.size) == ref.prefix(rr.size)) << "decoders disagree";
  }
  return rf;
}

// Both directions for one input; the block must also decode back to it.
void check_input(const Bytes& in) {
  const Bytes coded = encode_both(in);
  ASSERT_FALSE(coded.empty());
  Area src(coded);
  Area out(in.size());
  const DecodeResult r = decode_block(src.span(), out.span());
  EXPECT_TRUE(out.guard_intact());
  ASSERT_EQ(r.status, DecodeStatus::ok);
  ASSERT_EQ(r.size, in.size());
  EXPECT_TRUE(out.prefix(r.size) == in) << "round trip differs";
}

Bytes periodic(std::size_t n, std::size_t period, std::uint32_t seed) {
  const Bytes unit = test::random_bytes(period, seed);
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = unit[i % period];
  return b;
}

Bytes runs(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) b.insert(b.end(), rng() % 40 + 1, static_cast<std::uint8_t>(rng() % 4));
  b.resize(n);
  return b;
}

// Text interrupted by random stretches and copies of far earlier parts:
// long literal runs, short and long matches, near and far sources.
Bytes mixed(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b = test::text_bytes(n / 4 + 1, seed);
  while (b.size() < n) {
    switch (rng() % 4) {
      case 0: {
        const Bytes r = test::random_bytes(rng() % 600 + 1, rng());
        b.insert(b.end(), r.begin(), r.end());
        break;
      }
      case 1: {
        const std::size_t len = std::min<std::size_t>(rng() % 700 + 4, b.size());
        const std::size_t from = rng() % (b.size() - len + 1);
        for (std::size_t i = 0; i < len; ++i) b.push_back(b[from + i]);
        break;
      }
      case 2: {
        const Bytes p = periodic(rng() % 300 + 1, rng() % 9 + 1, rng());
        b.insert(b.end(), p.begin(), p.end());
        break;
      }
      default: {
        const Bytes t = test::text_bytes(rng() % 400 + 1, rng());
        b.insert(b.end(), t.begin(), t.end());
      }
    }
  }
  b.resize(n);
  return b;
}

struct Case {
  std::string name;
  Bytes data;
};

std::vector<Case> generated_inputs() {
  std::vector<Case> cases;
  for (std::size_t n = 1; n <= 300; ++n) {
    const auto seed = static_cast<std::uint32_t>(n);
    cases.push_back({"text " + std::to_string(n), test::text_bytes(n, seed)});
    cases.push_back({"random " + std::to_string(n), test::random_bytes(n, seed)});
    cases.push_back({"mixed " + std::to_string(n), mixed(n, seed)});
    cases.push_back({"period 4, " + std::to_string(n), periodic(n, 4, seed)});
  }
  // Literal runs and matches whose length codes gain a 0xFF byte.
  for (std::size_t k = 1; k <= 5; ++k)
    for (std::size_t n = 255 * k - 2; n <= 255 * k + 6; ++n) {
      const auto seed = static_cast<std::uint32_t>(n);
      const Bytes once = test::random_bytes(n, seed);
      cases.push_back({"random " + std::to_string(n), once});
      Bytes twice = once;
      twice.insert(twice.end(), once.begin(), once.end());
      cases.push_back({"random twice " + std::to_string(n), twice});
      cases.push_back({"zeros " + std::to_string(n), Bytes(n, 0)});
    }
  for (std::size_t period = 1; period <= 9; ++period)
    for (std::size_t n : {20u, 70u, 1000u, 70000u})
      cases.push_back({"period " + std::to_string(period) + ", " + std::to_string(n),
                       periodic(n, period, static_cast<std::uint32_t>(period))});
  cases.push_back({"runs", runs(100000, 1)});
  cases.push_back({"random 1 MiB", test::random_bytes(1 << 20, 2)});
  cases.push_back({"text 1 MiB", test::text_bytes(1 << 20, 3)});
  cases.push_back({"mixed 1 MiB", mixed(1 << 20, 4)});
  return cases;
}

TEST(CodecDifferential, GeneratedInputs) {
  for (const Case& c : generated_inputs()) {
    SCOPED_TRACE(c.name);
    check_input(c.data);
    if (HasFatalFailure()) return;
  }
}

TEST(CodecDifferential, FullBlock) {
  check_input(mixed(BLOCK_SIZE, 5));
}

TEST(CodecDifferential, CorpusFiles) {
  const std::filesystem::path dir = test::corpus_dir();
  if (dir.empty()) GTEST_SKIP() << "no corpus folder (set KARDO_CORPUS)";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "SHA256SUMS") files.push_back(e.path());
  if (files.empty()) GTEST_SKIP() << "corpus folder " << dir << " holds no files";
  for (const auto& f : files) {
    const Bytes all = test::read_file(f);
    for (std::size_t at = 0; at < all.size(); at += BLOCK_SIZE) {
      SCOPED_TRACE(f.filename().string() + " at " + std::to_string(at));
      const std::size_t len = std::min(BLOCK_SIZE, all.size() - at);
      check_input(Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                        all.begin() + static_cast<std::ptrdiff_t>(at + len)));
      if (HasFatalFailure()) return;
    }
  }
}

// Valid blocks to damage: they hold long and short literal runs, near and
// far matches and length codes with 0xFF bytes.
std::vector<Bytes> damage_sources() {
  return {mixed(3000, 21), test::text_bytes(1500, 22), periodic(900, 6, 23), mixed(600, 24)};
}

TEST(CodecDifferentialDamage, EveryTruncation) {
  for (const Bytes& in : damage_sources()) {
    const Bytes coded = encode_both(in);
    for (std::size_t len = 0; len < coded.size(); ++len) {
      SCOPED_TRACE(len);
      const Bytes cut(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(len));
      decode_both(cut, in.size());
    }
  }
}

TEST(CodecDifferentialDamage, EveryByteChanged) {
  int statuses[4] = {};
  for (const Bytes& in : damage_sources()) {
    const Bytes coded = encode_both(in);
    for (std::size_t i = 0; i < coded.size(); ++i)
      for (const auto change : {0x01, 0x80, 0x100, 0x1FF}) {
        SCOPED_TRACE(std::to_string(i) + " / " + std::to_string(change));
        Bytes bad = coded;
        // 0x100 and 0x1FF stand for setting the byte to 0x00 and to 0xFF.
        bad[i] = change == 0x100 ? 0x00 : change == 0x1FF ? 0xFF : static_cast<std::uint8_t>(bad[i] ^ change);
        ++statuses[static_cast<int>(decode_both(bad, in.size()).status)];
      }
  }
  // The damage reaches every kind of outcome, or the comparison proves less
  // than it seems to.
  for (int count : statuses) EXPECT_GT(count, 0);
}

// Areas smaller than, equal to and larger than the block, and far larger:
// the output end falls in every part of the decoder's loop.
TEST(CodecDifferentialDamage, OutputAreaSizes) {
  for (const Bytes& in : damage_sources()) {
    const Bytes coded = encode_both(in);
    for (std::size_t size = 0; size <= in.size() + 80; ++size) {
      SCOPED_TRACE(size);
      const DecodeResult r = decode_both(coded, size);
      EXPECT_EQ(r.status, size < in.size() ? DecodeStatus::overflow : DecodeStatus::ok);
    }
  }
  // No area at all, not even a pointer to one.
  for (const Bytes& block : {Bytes{0x00}, Bytes{0x00, 0x00}, Bytes{0x01, 'a'}, encode_both(mixed(100, 25))}) {
    const DecodeResult rf = decode_block(block, {});
    const DecodeResult rr = reference::decode_block(block, {});
    EXPECT_EQ(rf.status, rr.status);
    EXPECT_EQ(rf.size, rr.size);
  }
}

// Arbitrary bytes, skewed toward the small values and 0xFF that make up
// length codes, parse far enough to reach matches and all failure kinds.
TEST(CodecDifferentialDamage, RandomBlocks) {
  std::mt19937 rng(99);
  int statuses[4] = {};
  for (int i = 0; i < 20000; ++i) {
    Bytes block(rng() % 300 + 1);
    for (auto& b : block) {
      const unsigned kind = rng() % 8;
      b = static_cast<std::uint8_t>(kind < 4 ? rng() % 6 : kind < 5 ? 0xFF : rng());
    }
    SCOPED_TRACE(i);
    ++statuses[static_cast<int>(decode_both(block, i % 2 ? 4096 : rng() % 200).status)];
  }
  for (int count : statuses) EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace kardo
