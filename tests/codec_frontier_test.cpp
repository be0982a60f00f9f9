// Decoding a block while another thread is still reading it in: the
// decoder given an InputFrontier must give the content and statuses it
// gives for the block held whole, whatever the pieces the input comes in
// (down to one byte at a time), and must never read past the frontier. The
// feeding thread copies each piece into the buffer only when it publishes
// it, over bytes that were garbage until then, so a decoder that reads
// ahead of the frontier sees the garbage (and ThreadSanitizer a race).
#include <kardo/codec_stream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace kardo {
namespace {

using test::Bytes;

constexpr std::uint8_t kGarbage = 0xA5;

// Publishes src into dst piece by piece on a thread of its own; finishes at
// `end` bytes (src.size() unless a cut is asked for).
class Feeder {
 public:
  Feeder(const Bytes& src, std::uint8_t* dst, std::size_t piece, std::size_t end)
      : thread_([&src, dst, piece, end, this] {
          std::size_t at = 0;
          while (at < end) {
            const std::size_t n = std::min(piece, end - at);
            std::copy(src.begin() + static_cast<std::ptrdiff_t>(at),
                      src.begin() + static_cast<std::ptrdiff_t>(at + n), dst + at);
            at += n;
            if (at < end) frontier.advance(at);
          }
          frontier.finish(end);
        }) {}
  ~Feeder() { thread_.join(); }
  InputFrontier frontier;

 private:
  std::thread thread_;
};

Bytes encode_whole(const Bytes& in) {
  Bytes out(max_compressed_size(in.size()));
  out.resize(encode_block(in, out));
  return out;
}

// Decodes block arriving in pieces and cut to `end` bytes; out has
// out_size bytes.
DecodeResult decode_streamed(const Bytes& block, std::size_t piece, std::size_t end, std::size_t out_size,
                             Bytes& out) {
  Bytes buf(block.size(), kGarbage);
  out.assign(out_size, 0);
  std::atomic<std::size_t> progress{0};
  DecodeContext ctx;
  Feeder feed(block, buf.data(), piece, end);
  return decode_block(buf, out, ctx, &progress, feed.frontier);
}

Bytes mixed(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const Bytes part = rng() % 3 == 0 ? test::random_bytes(rng() % 500 + 1, rng())
                                      : test::text_bytes(rng() % 3000 + 1, rng() % 4);
    b.insert(b.end(), part.begin(), part.end());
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
  for (std::size_t n : {1u, 2u, 4u, 5u, 6u, 63u, 64u, 65u, 66u, 70u, 200u, 1000u})
    cases.push_back({"mixed " + std::to_string(n), mixed(n, static_cast<std::uint32_t>(n))});
  // Long matches and runs whose length codes take many 0xFF bytes, and a
  // block that is one long literal run.
  cases.push_back({"zeros 70000", Bytes(70000, 0)});
  Bytes twice = test::random_bytes(3000, 7);
  twice.insert(twice.end(), twice.begin(), twice.end());
  cases.push_back({"random twice", twice});
  cases.push_back({"random 300000", test::random_bytes(300000, 8)});
  cases.push_back({"mixed 1 MiB", mixed(1 << 20, 9)});
  return cases;
}

// Pieces from one byte to more than the block; the smallest only for
// blocks where they stay quick.
std::vector<std::size_t> pieces_for(std::size_t n) {
  std::vector<std::size_t> p = {64, 4096, 1 << 20};
  if (n <= 300000) p.insert(p.begin(), 3);
  if (n <= 70000) p.insert(p.begin(), 1);
  return p;
}

TEST(CodecFrontier, DecoderGivesTheWholeBlocksContent) {
  for (const Case& c : inputs()) {
    const Bytes coded = encode_whole(c.data);
    for (const std::size_t piece : pieces_for(coded.size())) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Bytes out;
      const DecodeResult r = decode_streamed(coded, piece, coded.size(), c.data.size() + 64, out);
      ASSERT_EQ(r.status, DecodeStatus::ok);
      ASSERT_EQ(r.size, c.data.size());
      EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), out.begin()));
    }
  }
}

// A block whose input ends at any position short of its length is
// truncated, wherever the end falls in a step, with any piece size; with
// the whole block there, a damaged block gets the status it gets whole.
TEST(CodecFrontier, DecoderVerdictsOnCutAndDamagedBlocks) {
  const Bytes in = mixed(1200, 31);
  const Bytes coded = encode_whole(in);
  for (std::size_t end = 0; end < coded.size(); ++end)
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, coded.size()}) {
      SCOPED_TRACE(std::to_string(end) + " / " + std::to_string(piece));
      Bytes out;
      EXPECT_EQ(decode_streamed(coded, piece, end, in.size(), out).status, DecodeStatus::truncated);
    }
  int statuses[4] = {};
  for (std::size_t i = 0; i < coded.size(); ++i)
    for (const int change : {0x01, 0x80, 0x100, 0x1FF}) {
      SCOPED_TRACE(i);
      Bytes bad = coded;
      // 0x100 and 0x1FF stand for setting the byte to 0x00 and to 0xFF.
      bad[i] = change == 0x100 ? 0x00 : change == 0x1FF ? 0xFF : static_cast<std::uint8_t>(bad[i] ^ change);
      Bytes whole_out(in.size()), out;
      const DecodeResult whole = decode_block(bad, whole_out);
      const DecodeResult r = decode_streamed(bad, i % 2 ? 1 : 5, bad.size(), in.size(), out);
      ASSERT_EQ(r.status, whole.status);
      ASSERT_NE(r.status, DecodeStatus::no_memory);
      if (r.status == DecodeStatus::ok && whole.status == DecodeStatus::ok) {
        EXPECT_EQ(r.size, whole.size);
        EXPECT_TRUE(std::equal(whole_out.begin(), whole_out.begin() + static_cast<std::ptrdiff_t>(whole.size),
                               out.begin()));
      }
      ++statuses[static_cast<int>(r.status)];
    }
  for (int count : statuses)
    EXPECT_GT(count, 0) << statuses[0] << ' ' << statuses[1] << ' ' << statuses[2] << ' ' << statuses[3];
  // A length code that runs to the end of the block: a literal run's at
  // its start, and a long match's in a step of the unchecked loop. Once the
  // last byte is there, nothing more can end the code.
  Bytes run_to_end(300, 0xFF);
  // Four literals, a match of four, a match whose length code never ends.
  const std::uint8_t head[] = {4, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 0, 0};
  Bytes match_to_end(sizeof head + 300, 0xFF);
  std::copy(std::begin(head), std::end(head), match_to_end.begin());
  for (const Bytes* block : {&run_to_end, &match_to_end})
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
      SCOPED_TRACE(std::to_string(block->size()) + " / " + std::to_string(piece));
      Bytes whole_out(4096), out;
      ASSERT_EQ(decode_block(*block, whole_out).status, DecodeStatus::truncated);
      EXPECT_EQ(decode_streamed(*block, piece, block->size(), whole_out.size(), out).status,
                DecodeStatus::truncated);
    }
  // A context without its table.
  DecodeContext none(nullptr);
  InputFrontier all;
  all.finish(coded.size());
  Bytes out(in.size());
  EXPECT_EQ(decode_block(coded, out, none, nullptr, all).status, DecodeStatus::no_memory);
}

}  // namespace
}  // namespace kardo
