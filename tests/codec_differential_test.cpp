// The fast block codec against the plain one in reference_codec: the same
// compressed bytes for every input, the same output for every block, and
// the same status for every damaged block. Every buffer handed to either
// coder ends in a guard zone (poisoned under AddressSanitizer, checked for
// stray writes otherwise), so a fast loop that reads or writes past the
// ends it was given fails here.
#include <kardo/codec_stream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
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
// that they agree on the status, the size and, when ok, the bytes. The
// fast decoder runs twice, with and without a progress counter, which
// changes nothing but the counter.
DecodeResult decode_both(const Bytes& block, std::size_t out_size) {
  Area src(block);
  Area fast(out_size);
  Area published(out_size);
  Area ref(out_size);
  const DecodeResult rf = decode_block(src.span(), fast.span());
  std::atomic<std::size_t> progress{0};
  const DecodeResult rp = decode_block(src.span(), published.span(), &progress);
  const DecodeResult rr = reference::decode_block(src.span(), ref.span());
  EXPECT_TRUE(fast.guard_intact()) << "decoder wrote past its output area";
  EXPECT_TRUE(published.guard_intact()) << "decoder wrote past its output area";
  EXPECT_EQ(rf.status, rr.status);
  EXPECT_EQ(rf.size, rr.size);
  EXPECT_EQ(rp.status, rf.status);
  EXPECT_EQ(rp.size, rf.size);
  // Measuring without decoding gives what decoding into an area as large
  // as the block can need gives.
  const DecodeResult rm = decoded_size(src.span());
  if (block.size() <= 4096) {
    Area full(max_decoded_size(block.size()));
    const DecodeResult rw = decode_block(src.span(), full.span());
    EXPECT_EQ(rm.status, rw.status);
    EXPECT_EQ(rm.size, rw.size);
  }
  if (rf.status == DecodeStatus::ok) {
    EXPECT_EQ(rm.status, DecodeStatus::ok);
    EXPECT_EQ(rm.size, rf.size);
  }
  if (rf.status == DecodeStatus::ok && rr.status == DecodeStatus::ok && rf.size == rr.size) {
    EXPECT_TRUE(fast.prefix(rf.size) == ref.prefix(rr.size)) << "decoders disagree";
    EXPECT_EQ(progress.load(), rf.size);
    if (rp.status == DecodeStatus::ok && rp.size == rf.size) {
      EXPECT_TRUE(published.prefix(rp.size) == fast.prefix(rf.size));
    }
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
  const DecodeResult m = decoded_size(src.span());
  EXPECT_EQ(m.status, DecodeStatus::ok);
  EXPECT_EQ(m.size, in.size());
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

// Literal runs of 1 to 20 bytes between matches, then matches from every
// position inside each run: a position the decoder fails to record, or
// records wrongly, becomes a wrong match source.
Bytes runs_then_inner_matches(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const Bytes phrase = test::random_bytes(8, seed);
  std::vector<Bytes> runs;
  Bytes b;
  for (std::size_t k = 1; k <= 20; ++k) {
    runs.push_back(test::random_bytes(k, rng()));
    b.insert(b.end(), phrase.begin(), phrase.end());
    b.insert(b.end(), runs.back().begin(), runs.back().end());
  }
  for (const Bytes& run : runs)
    for (std::size_t j = 0; j < run.size(); ++j) {
      const Bytes filler = test::random_bytes(6, rng());
      b.insert(b.end(), filler.begin(), filler.end());
      b.insert(b.end(), run.begin() + static_cast<std::ptrdiff_t>(j), run.end());
    }
  return b;
}

// Near misses of one phrase: copies of it with one bit changed in byte j,
// for every bit and every j from 0 to 11, so that matches end at every
// length the encoder's table tells apart from the bytes it keeps, with the
// change in every bit of those bytes; then words that agree with the
// block's first four bytes except in one low bit, whose hash slot starts
// out holding position 0 without its bytes matching.
Bytes near_misses(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const Bytes phrase = test::random_bytes(16, seed);
  Bytes b = phrase;
  for (std::size_t j = 0; j < 12; ++j)
    for (unsigned bit = 0; bit < 8; ++bit) {
      const Bytes filler = test::random_bytes(rng() % 9 + 1, rng());
      b.insert(b.end(), filler.begin(), filler.end());
      Bytes copy = phrase;
      copy[j] = static_cast<std::uint8_t>(copy[j] ^ (1u << bit));
      b.insert(b.end(), copy.begin(), copy.end());
    }
  for (unsigned bit = 0; bit < 12; ++bit) {
    const Bytes filler = test::random_bytes(rng() % 9 + 1, rng());
    b.insert(b.end(), filler.begin(), filler.end());
    Bytes copy(phrase.begin(), phrase.begin() + 8);
    copy[bit / 8] = static_cast<std::uint8_t>(copy[bit / 8] ^ (1u << (bit % 8)));
    b.insert(b.end(), copy.begin(), copy.end());
  }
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
    cases.push_back({"runs " + std::to_string(n), runs(n, seed)});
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
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    cases.push_back({"inner matches " + std::to_string(seed), runs_then_inner_matches(seed)});
    cases.push_back({"near misses " + std::to_string(seed), near_misses(seed)});
  }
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

TEST(CodecDifferential, FullBlock) { check_input(mixed(BLOCK_SIZE, 5)); }

// The stronger strengths: the block the codec's decoder and the plain one
// in reference_codec both restore (agreeing with each other), with no
// write past the encoder's area.
void check_strength(const Bytes& in, Strength strength) {
  Area src(in);
  Area coded(max_compressed_size(in.size()));
  const std::size_t n = encode_block(src.span(), coded.span(), strength);
  EXPECT_TRUE(coded.guard_intact()) << "encoder wrote past its output area";
  ASSERT_GT(n, 0u);
  const Bytes block = coded.prefix(n);
  ASSERT_EQ(decode_both(block, in.size()).status, DecodeStatus::ok);
  Area out(in.size());
  const DecodeResult r = reference::decode_block(block, out.span());
  ASSERT_EQ(r.status, DecodeStatus::ok);
  ASSERT_EQ(r.size, in.size());
  EXPECT_TRUE(out.prefix(r.size) == in) << "round trip differs";
}

std::vector<Strength> stronger_strengths() {
  std::vector<Strength> all;
  for (int s = static_cast<int>(Strength::runs); s <= static_cast<int>(STRONGEST); ++s)
    all.push_back(static_cast<Strength>(s));
  return all;
}

TEST(CodecStrengths, GeneratedInputs) {
  const std::vector<Case> cases = generated_inputs();
  for (const Strength s : stronger_strengths())
    for (const Case& c : cases) {
      SCOPED_TRACE("strength " + std::to_string(static_cast<int>(s)) + ": " + c.name);
      check_strength(c.data, s);
      if (HasFatalFailure()) return;
    }
}

// A whole block of text with runs and copies in it, and one byte short of
// it, at the fastest and the strongest of them.
TEST(CodecStrengths, FullBlock) {
  Bytes in = mixed(BLOCK_SIZE, 6);
  for (const Strength s : {Strength::runs, STRONGEST}) {
    SCOPED_TRACE(static_cast<int>(s));
    check_strength(in, s);
    check_strength(Bytes(in.begin(), in.end() - 1), s);
  }
}

// Runs of one byte and of a two- or three-byte pattern (zero pages, sparse
// files, padding), which the classic coder stores as literals: 200:1 or
// better at every stronger strength. An unknown strength is refused.
TEST(CodecStrengths, RunsCompress) {
  constexpr std::size_t kSize = 1 << 20;
  for (const Strength s : stronger_strengths())
    for (std::size_t period = 1; period <= 3; ++period) {
      SCOPED_TRACE(std::to_string(static_cast<int>(s)) + " / " + std::to_string(period));
      const Bytes in = periodic(kSize, period, static_cast<std::uint32_t>(period + 40));
      Bytes out(max_compressed_size(kSize));
      const std::size_t n = encode_block(in, out, s);
      EXPECT_GT(n, 0u);
      EXPECT_LE(n, kSize / 200);
    }
  Bytes out(16);
  EXPECT_EQ(encode_block(Bytes(8, 1), out, static_cast<Strength>(0)), 0u);
  EXPECT_EQ(encode_block(Bytes(8, 1), out, static_cast<Strength>(static_cast<int>(STRONGEST) + 1)), 0u);
  EXPECT_TRUE(encode_block(Bytes(8, 1), static_cast<Strength>(0)).empty());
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
      const Bytes block(all.begin() + static_cast<std::ptrdiff_t>(at),
                        all.begin() + static_cast<std::ptrdiff_t>(at + len));
      check_input(block);
      for (const Strength s : stronger_strengths()) check_strength(block, s);
      if (HasFatalFailure()) return;
    }
  }
}

// While one thread decodes, another follows the published count: every
// count it sees only grows, never passes the block's size, and covers
// bytes that are already the block's own, while the rest is being decoded.
TEST(CodecProgress, PublishedPrefixIsFinal) {
  const Bytes in = mixed(6 * DECODE_PROGRESS_STEP + 12345, 31);
  const Bytes coded = encode_both(in);
  Bytes out(in.size() + 64, 0);
  std::atomic<std::size_t> progress{0};
  std::size_t last_seen = 0;
  bool prefix_ok = true;
  std::thread reader([&] {
    for (;;) {
      const std::size_t n = progress.load(std::memory_order_acquire);
      if (n != last_seen) {
        if (n < last_seen || n > in.size() ||
            !std::equal(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n), out.begin()))
          prefix_ok = false;
        last_seen = n;
      }
      if (n == in.size() || !prefix_ok) return;
      std::this_thread::yield();
    }
  });
  const DecodeResult r = decode_block(coded, out, &progress);
  reader.join();
  ASSERT_EQ(r.status, DecodeStatus::ok);
  ASSERT_EQ(r.size, in.size());
  EXPECT_TRUE(prefix_ok);
  EXPECT_EQ(last_seen, in.size());
}

// A block cut short fails without publishing a final count; what it did
// publish are counts from along the way, further for a longer piece, over
// bytes that are the block's own.
TEST(CodecProgress, DamagedBlockKeepsIntermediateCount) {
  const Bytes in = mixed(4 * DECODE_PROGRESS_STEP, 32);
  const Bytes coded = encode_both(in);
  Bytes out(in.size());
  std::size_t previous = 0;
  for (const std::size_t third : {1, 2}) {
    SCOPED_TRACE(third);
    // A cut that happens to end a step would leave a valid block.
    std::size_t len = coded.size() * third / 3;
    while (
        reference::decode_block(Bytes(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(len)), out)
            .status == DecodeStatus::ok)
      ++len;
    const Bytes cut(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(len));
    std::atomic<std::size_t> progress{0};
    EXPECT_NE(decode_block(cut, out, &progress).status, DecodeStatus::ok);
    const std::size_t n = progress.load();
    EXPECT_GE(n, DECODE_PROGRESS_STEP);
    EXPECT_GT(n, previous);
    EXPECT_LT(n, in.size());
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n), out.begin()));
    previous = n;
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

// Long match lengths in a step far from both ends, which damage to encoded
// blocks seldom produces: a length code that runs off the end of the block,
// one that asks for more than the area holds, and one whose match ends
// within a chunk of the area's end (each area size from short to ample).
TEST(CodecDifferentialDamage, LongMatchLengths) {
  // "abcdabcd", then a match against it right after the first match.
  const Bytes head = {0x04, 'a', 'b', 'c', 'd', 0x57, 0x24, 0x00, 0x00, 0x57, 0x24};
  const auto block = [&](std::initializer_list<Bytes> tail) {
    Bytes b = head;
    for (const Bytes& t : tail) b.insert(b.end(), t.begin(), t.end());
    return b;
  };
  const struct {
    const char* name;
    Bytes block;
    std::size_t out_min, out_max;
  } cases[] = {
      {"length code runs off the end", block({Bytes(100, 0xFF)}), 4096, 4096},
      {"longer than the area", block({Bytes(80, 0xFF), {0x00}}), 4096, 4096},
      {"ends near the area's end", block({{0xFF, 0xFF, 0x10}, {0x40}, Bytes(64, 'x')}), 500, 620},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t size = c.out_min; size <= c.out_max; ++size) {
      SCOPED_TRACE(size);
      decode_both(c.block, size);
    }
  }
  EXPECT_EQ(decode_both(cases[0].block, 4096).status, DecodeStatus::truncated);
  EXPECT_EQ(decode_both(cases[1].block, 4096).status, DecodeStatus::overflow);
  EXPECT_EQ(decode_both(cases[2].block, 620).status, DecodeStatus::ok);
  EXPECT_EQ(decode_both(cases[2].block, 540).status, DecodeStatus::overflow);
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
