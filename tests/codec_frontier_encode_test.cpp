// Encoding a block while another thread is still reading it in, and
// writing the output behind the encoder. The encoder given an InputFrontier
// must give the bytes encode_block gives for the block held whole, however
// the frontier advances and wherever it stops; every count it publishes
// must cover bytes it never writes again. The feeding thread copies each
// piece into the buffer only when it publishes it, over garbage, so an
// encoder that reads ahead of the frontier codes the garbage (and
// ThreadSanitizer sees a race).
#include <kardo/codec_stream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace kardo {
namespace {

using test::Bytes;

constexpr std::uint8_t kGarbage = 0xA5;
// A piece size standing for "all of the block, published before the
// encoder starts".
constexpr std::size_t kAllAtOnce = 0;

// Equal bytes, or where they first differ (a whole block printed would be
// of no help).
testing::AssertionResult same_bytes(const Bytes& got, const Bytes& want) {
  if (got == want) return testing::AssertionSuccess();
  const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  return testing::AssertionFailure() << got.size() << " bytes against " << want.size()
                                     << ", first differing at " << at;
}

Bytes encode_whole(const Bytes& in, std::size_t n, Strength strength = Strength::classic) {
  Bytes out(max_compressed_size(n));
  EncodeContext ctx;
  out.resize(encode_block(std::span(in).first(n), out, ctx, strength));
  return out;
}

// Copies out's bytes as soon as a count published for them is seen, the
// way a writer behind the encoder would, so that a byte written again after
// it was published shows as a difference with the final output.
class Watcher {
 public:
  Watcher(const std::atomic<std::size_t>& progress, const Bytes& out)
      : thread_([&progress, &out, this] {
          for (;;) {
            const bool last = done_.load(std::memory_order_acquire);
            const std::size_t v = progress.load(std::memory_order_acquire);
            if (v < seen_.size()) backwards_ = true;
            if (v > seen_.size()) {
              if (v > out.size()) {
                beyond_out_ = true;
                return;
              }
              seen_.insert(seen_.end(), out.begin() + static_cast<std::ptrdiff_t>(seen_.size()),
                           out.begin() + static_cast<std::ptrdiff_t>(v));
            }
            if (last) return;
            std::this_thread::yield();
          }
        }) {}
  // Stops once the encoder has returned; then checks what was seen against
  // its output of `size` bytes.
  void check(const Bytes& out, std::size_t size) {
    done_.store(true, std::memory_order_release);
    thread_.join();
    EXPECT_FALSE(backwards_) << "a published count went back";
    ASSERT_FALSE(beyond_out_) << "a published count past the output area";
    EXPECT_EQ(seen_.size(), size) << "the last count is not the size";
    ASSERT_LE(seen_.size(), out.size());
    const auto differs = std::mismatch(seen_.begin(), seen_.end(), out.begin());
    EXPECT_EQ(differs.first, seen_.end())
        << "byte " << differs.first - seen_.begin() << " was written again after it was published";
  }

 private:
  std::atomic<bool> done_{false};
  Bytes seen_;
  bool backwards_ = false;
  bool beyond_out_ = false;
  std::thread thread_;
};

// Encodes src's first `end` bytes from a buffer of `room` bytes that a
// thread of its own fills in pieces, with the progress watched.
Bytes encode_streamed(const Bytes& src, std::size_t room, std::size_t end, std::size_t piece,
                      Strength strength = Strength::classic) {
  Bytes buf(room, kGarbage);
  Bytes out(max_compressed_size(room), 0);
  std::atomic<std::size_t> progress{0};
  InputFrontier frontier;
  if (piece == kAllAtOnce) {
    std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(end), buf.begin());
    frontier.finish(end);
  }
  std::thread feeder([&] {
    if (piece == kAllAtOnce) return;
    std::size_t at = 0;
    while (at < end) {
      const std::size_t n = std::min(piece, end - at);
      std::copy(src.begin() + static_cast<std::ptrdiff_t>(at),
                src.begin() + static_cast<std::ptrdiff_t>(at + n),
                buf.begin() + static_cast<std::ptrdiff_t>(at));
      at += n;
      if (at < end) frontier.advance(at);
    }
    frontier.finish(end);
  });
  Watcher watch(progress, out);
  EncodeContext ctx;
  const std::size_t size = encode_block(buf, out, ctx, &progress, frontier, strength);
  feeder.join();
  watch.check(out, size);
  out.resize(size);
  return out;
}

// Runs of one byte and of short patterns, of every length up to a few
// thousand: matches that run far, and length codes of many 0xFF bytes.
Bytes run_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const std::size_t period = rng() % 4 == 0 ? rng() % 7 + 2 : 1;
    const std::size_t len = rng() % 3000 + 1;
    const Bytes unit = test::random_bytes(period, rng());
    for (std::size_t i = 0; i < len; ++i) b.push_back(unit[i % period]);
  }
  b.resize(n);
  return b;
}

struct Case {
  std::string name;
  Bytes data;
};

std::vector<Case> inputs() {
  std::vector<Case> cases;
  // Odd sizes about the fast loop's slop, and past a progress step.
  for (const std::size_t n : {5u, 64u, 65u, 69u, 129u, 1001u, 70001u, 300001u}) {
    const auto seed = static_cast<std::uint32_t>(n);
    cases.push_back({"random " + std::to_string(n), test::random_bytes(n, seed)});
    cases.push_back({"text " + std::to_string(n), test::text_bytes(n, seed)});
    cases.push_back({"runs " + std::to_string(n), run_bytes(n, seed)});
  }
  cases.push_back({"text 1 MiB + 3", test::text_bytes((1u << 20) + 3, 11)});
  return cases;
}

// Pieces of one byte up to more than the block, and the block there before
// the encoder starts; the smallest only where they stay quick.
std::vector<std::size_t> pieces_for(std::size_t n) {
  std::vector<std::size_t> p = {4099, 65536, 1u << 20, kAllAtOnce};
  if (n <= 300001) p.insert(p.begin(), 7);
  if (n <= 70001) p.insert(p.begin(), 1);
  return p;
}

TEST(CodecFrontierEncode, GivesTheWholeBlocksBytes) {
  for (const Case& c : inputs()) {
    const std::size_t n = c.data.size();
    // The block fills its room, or ends short of it: by one byte, and by
    // half of it.
    for (const std::size_t room : {n, n + 1, 2 * n}) {
      const Bytes want = encode_whole(c.data, n);
      ASSERT_FALSE(want.empty());
      for (const std::size_t piece : pieces_for(n)) {
        SCOPED_TRACE(c.name + " in " + std::to_string(room) + ", pieces of " + std::to_string(piece));
        Bytes padded = c.data;
        padded.resize(room, kGarbage);
        EXPECT_TRUE(same_bytes(encode_streamed(padded, room, n, piece), want));
      }
    }
  }
}

// The stronger parses look ahead of the position they code and past the
// end of a match they may cut short: all of it waits for the frontier too.
TEST(CodecFrontierEncode, EveryStrengthGivesTheWholeBlocksBytes) {
  for (int s = static_cast<int>(Strength::runs); s <= static_cast<int>(STRONGEST); ++s) {
    const auto strength = static_cast<Strength>(s);
    for (const Case& c : inputs()) {
      const std::size_t n = c.data.size();
      if (n > 300001) continue;
      const Bytes want = encode_whole(c.data, n, strength);
      ASSERT_FALSE(want.empty());
      for (const std::size_t room : {n, n + 1}) {
        for (const std::size_t piece : {std::size_t{n <= 70001 ? 1u : 7u}, std::size_t{4099}, kAllAtOnce}) {
          // Appended rather than "literal" + string: g++ 12 warns
          // (-Wrestrict) inside that operator+ on 32-bit builds.
          std::string trace = "strength ";
          trace += std::to_string(s);
          trace += ", ";
          trace += c.name;
          trace += " in ";
          trace += std::to_string(room);
          trace += ", pieces of ";
          trace += std::to_string(piece);
          SCOPED_TRACE(trace);
          Bytes padded = c.data;
          padded.resize(room, kGarbage);
          EXPECT_TRUE(same_bytes(encode_streamed(padded, room, n, piece, strength), want));
        }
      }
    }
  }
}

// Blocks too short for a match: 0 bytes give 0, 1 to 4 bytes one literal
// run; and the arguments refused without waiting for the frontier.
TEST(CodecFrontierEncode, ShortBlocksAndRefusedArguments) {
  const Bytes data = test::text_bytes(4096, 3);
  for (std::size_t n = 0; n <= 6; ++n)
    for (const std::size_t piece : {std::size_t{1}, kAllAtOnce}) {
      SCOPED_TRACE(std::to_string(n) + " / " + std::to_string(piece));
      EXPECT_TRUE(same_bytes(encode_streamed(data, 64, n, piece), n == 0 ? Bytes() : encode_whole(data, n)));
    }
  const InputFrontier never;  // never advanced: a wait would not end
  EncodeContext ctx;
  Bytes out(max_compressed_size(data.size()));
  EXPECT_EQ(encode_block(std::span(data).first(0), out, ctx, nullptr, never), 0u);
  EXPECT_EQ(encode_block(data, std::span(out).first(out.size() - 1), ctx, nullptr, never), 0u);
  EncodeContext none(nullptr);
  EXPECT_EQ(encode_block(data, out, none, nullptr, never), 0u);
}

// A match that runs into the frontier waits there: the encoder has
// published the literals before it and sleeps. Until then the bytes past
// the frontier go on with the match, and the block, once there, ends at
// the frontier or goes on to differ from the match just past it, a few
// bytes on, or never: a match measured on bytes not yet published comes
// out too long.
TEST(CodecFrontierEncode, MatchWaitsAtTheFrontier) {
  constexpr std::size_t kHalf = 1000;
  constexpr std::size_t kFrontier = 1500;
  constexpr std::size_t kNever = 0;
  Bytes shadow = test::random_bytes(kHalf, 5);
  shadow.insert(shadow.end(), shadow.begin(), shadow.end());
  shadow.resize(2 * kHalf + 100, 'x');
  // The first token is the 1000 literals (a length code of four bytes),
  // the second the match that starts at byte 1000.
  const std::size_t literals = 4 + kHalf;
  ASSERT_EQ(encode_whole(shadow, kFrontier).size(), literals + 2 + 2);
  struct {
    std::size_t end;
    std::size_t differs_at;  // past the frontier, plus one
  } const cases[] = {{kFrontier, kNever}, {kFrontier + 1, 1},  {shadow.size(), 1},     {shadow.size(), 4},
                     {shadow.size(), 10}, {2 * kHalf, kNever}, {shadow.size(), kNever}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.end) + ", differs at " + std::to_string(c.differs_at));
    Bytes data = shadow;
    if (c.differs_at != kNever) data[kFrontier + c.differs_at - 1] ^= 1;
    Bytes buf = shadow;
    std::copy(data.begin(), data.begin() + kFrontier, buf.begin());
    InputFrontier frontier;
    frontier.advance(kFrontier);
    Bytes out(max_compressed_size(buf.size()));
    std::atomic<std::size_t> progress{0};
    std::size_t size = 0;
    std::thread encoder([&] {
      EncodeContext ctx;
      size = encode_block(buf, out, ctx, &progress, frontier);
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (progress.load() != literals && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool waited = progress.load() == literals;
    std::copy(data.begin() + kFrontier, data.begin() + static_cast<std::ptrdiff_t>(c.end),
              buf.begin() + kFrontier);
    frontier.finish(c.end);
    encoder.join();
    EXPECT_TRUE(waited) << "no count published for the literals before the match";
    out.resize(size);
    EXPECT_TRUE(same_bytes(out, encode_whole(data, c.end)));
  }
}

// Without a frontier: the progress counter of the block held whole, over
// several steps, is the final size at the end and never covers a byte
// written again.
TEST(CodecFrontierEncode, ProgressOfTheWholeBlock) {
  for (const Bytes& in : {test::text_bytes(3 * ENCODE_PROGRESS_STEP + 17, 2),
                          test::random_bytes(ENCODE_PROGRESS_STEP + 1, 4), Bytes{1, 2, 3}}) {
    SCOPED_TRACE(in.size());
    Bytes out(max_compressed_size(in.size()), 0);
    std::atomic<std::size_t> progress{0};
    Watcher watch(progress, out);
    EncodeContext ctx;
    const std::size_t size = encode_block(in, out, ctx, &progress);
    watch.check(out, size);
    out.resize(size);
    EXPECT_TRUE(same_bytes(out, encode_whole(in, in.size())));
  }
}

}  // namespace
}  // namespace kardo
