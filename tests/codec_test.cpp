// Block codec: known encodings, the length code, round trips and damaged
// blocks.
#include <kardo/codec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/byte_order.h"
#include "test_support.h"

namespace kardo {
namespace {

using test::Bytes;
using test::to_bytes;

Bytes encode(const Bytes& in) {
  Bytes out(max_compressed_size(in.size()));
  out.resize(encode_block(in, out));
  return out;
}

DecodeResult decode(const Bytes& in, Bytes& out) {
  // One full-size area for every call: filling 32 MiB per call would cost
  // more than the decoding itself.
  static Bytes area(BLOCK_SIZE);
  const DecodeResult r = decode_block(in, area);
  out.assign(area.begin(),
             area.begin() + static_cast<std::ptrdiff_t>(r.status == DecodeStatus::ok ? r.size : 0));
  return r;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

struct Vector {
  const char* name;
  Bytes plain;
  Bytes coded;
};

std::vector<Vector> known_vectors() {
  return {
      {"short block is one literal run", to_bytes("xyz"), {0x03, 'x', 'y', 'z'}},
      {"match from the initial position 0, overlapping itself",
       to_bytes("abcdabcdabcdabcd"),
       {0x04, 'a', 'b', 'c', 'd', 0x57, 0x24, 0x08}},
      {"match then final literals", to_bytes("hello world hello world hello!!"),
       cat({{0x0C}, to_bytes("hello world "), {0xAE, 0xA3, 0x0D, 0x02, '!', '!'}})},
      {"run of one byte stays literal", Bytes(20, 'a'), cat({{0x14}, Bytes(20, 'a')})},
      {"300 zeros", Bytes(300, 0), cat({{0xFF, 0x2D}, Bytes(300, 0)})},
      {"600 zeros", Bytes(600, 0), cat({{0xFF, 0xFF, 0x5A}, Bytes(600, 0)})},
  };
}

// Every on-disk integer and every code word is read through these: the
// same values on every host, so big-endian ones reverse what they load.
TEST(ByteOrder, LoadsAndStoresAreLittleEndian) {
  const std::uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
  EXPECT_EQ(load_u16(b), 0x0201u);
  EXPECT_EQ(load_u32(b + 1), 0x05040302u);
  EXPECT_EQ(load_u64(b), 0xF807060504030201u);
  EXPECT_EQ(byte_reversed(std::uint16_t{0x0201}), 0x0102u);
  EXPECT_EQ(byte_reversed(std::uint32_t{0x05040302}), 0x02030405u);
  EXPECT_EQ(byte_reversed(std::uint64_t{0xF807060504030201}), 0x01020304050607F8u);
  std::uint8_t out[6] = {};
  store_u16(out, 0xA1B2);
  store_u32(out + 2, 0xC1D2E3F4);
  const std::uint8_t want[6] = {0xB2, 0xA1, 0xF4, 0xE3, 0xD2, 0xC1};
  EXPECT_EQ(0, std::memcmp(out, want, sizeof out));
}

TEST(CodecVectors, EncodeAndDecodeKnownBlocks) {
  for (const auto& v : known_vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(encode(v.plain), v.coded);
    Bytes out;
    const DecodeResult r = decode(v.coded, out);
    ASSERT_EQ(r.status, DecodeStatus::ok);
    EXPECT_EQ(out, v.plain);
  }
}

// Random bytes never match, so the block is one literal run whose length
// code shows the encoding of the count.
TEST(CodecVectors, LengthCodeOfLiteralRuns) {
  const struct {
    std::size_t n;
    Bytes code;
  } cases[] = {{1, {0x01}},
               {254, {0xFE}},
               {255, {0xFF, 0x00}},
               {509, {0xFF, 0xFE}},
               {510, {0xFF, 0xFF, 0x00}},
               {600, {0xFF, 0xFF, 0x5A}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const Bytes in = test::random_bytes(c.n, 7);
    EXPECT_EQ(encode(in), cat({c.code, in}));
  }
}

TEST(CodecVectors, DecoderEdgeBlocks) {
  Bytes out;
  // A lone zero literal length is an empty block.
  DecodeResult r = decode({0x00}, out);
  EXPECT_EQ(r.status, DecodeStatus::ok);
  EXPECT_EQ(r.size, 0u);
  // A match right after a match: literal length 0, the second match found
  // under the entry the first one's start was recorded in.
  r = decode({0x04, 'a', 'b', 'c', 'd', 0x57, 0x24, 0x00, 0x00, 0x57, 0x24, 0x00}, out);
  ASSERT_EQ(r.status, DecodeStatus::ok);
  EXPECT_EQ(out, to_bytes("abcdabcdabcd"));
  // A zero literal length as the last element ends the block.
  r = decode({0x04, 'a', 'b', 'c', 'd', 0x57, 0x24, 0x00, 0x00}, out);
  ASSERT_EQ(r.status, DecodeStatus::ok);
  EXPECT_EQ(out, to_bytes("abcdabcd"));
}

TEST(CodecVectors, EncoderRejectsBadArguments) {
  Bytes out(16);
  EXPECT_EQ(encode_block({}, out), 0u);
  const Bytes in(100, 1);
  EXPECT_EQ(encode_block(in, {out.data(), max_compressed_size(100) - 1}), 0u);
}

std::vector<Bytes> generated_inputs() {
  std::vector<Bytes> inputs;
  for (std::size_t n = 1; n <= 300; ++n) inputs.push_back(test::text_bytes(n, static_cast<std::uint32_t>(n)));
  for (std::size_t k = 1; k <= 4; ++k)
    for (std::size_t n = 255 * k - 2; n <= 255 * k + 2; ++n) inputs.push_back(test::random_bytes(n, 3));
  for (std::size_t period = 1; period <= 9; ++period) {
    Bytes b(5000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>('a' + i % period);
    inputs.push_back(b);
  }
  Bytes runs;
  for (int i = 0; i < 200; ++i)
    runs.insert(runs.end(), static_cast<std::size_t>(i % 37 + 1), static_cast<std::uint8_t>(i));
  inputs.push_back(runs);
  inputs.push_back(test::random_bytes(100000, 11));
  inputs.push_back(test::text_bytes(200000, 12));
  return inputs;
}

TEST(CodecRoundTrip, GeneratedInputs) {
  for (const auto& in : generated_inputs()) {
    SCOPED_TRACE(in.size());
    const Bytes coded = encode(in);
    ASSERT_FALSE(coded.empty());
    EXPECT_LE(coded.size(), max_compressed_size(in.size()));
    Bytes out;
    ASSERT_EQ(decode(coded, out).status, DecodeStatus::ok);
    ASSERT_EQ(out, in);
  }
}

TEST(CodecRoundTrip, FullBlocks) {
  for (const Bytes& in : {test::random_bytes(BLOCK_SIZE, 5), test::text_bytes(BLOCK_SIZE, 6)}) {
    const Bytes coded = encode(in);
    ASSERT_LE(coded.size(), max_compressed_size(BLOCK_SIZE));
    Bytes out;
    ASSERT_EQ(decode(coded, out).status, DecodeStatus::ok);
    EXPECT_TRUE(out == in);
  }
}

TEST(CodecDamage, EveryClassIsRejected) {
  const Bytes abcd = {0x04, 'a', 'b', 'c', 'd', 0x57, 0x24, 0x08};
  const struct {
    const char* name;
    Bytes block;
    DecodeStatus want;
  } cases[] = {
      {"length code cut short", {0xFF}, DecodeStatus::truncated},
      {"literal run past the end", {0x05, 'a', 'b'}, DecodeStatus::truncated},
      {"table index missing its second byte", {0x04, 'a', 'b', 'c', 'd', 0x57}, DecodeStatus::truncated},
      {"match length code cut short", {0x04, 'a', 'b', 'c', 'd', 0x57, 0x24, 0xFF}, DecodeStatus::truncated},
      {"match before output position 4", {0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00}, DecodeStatus::bad_match},
      {"match at the very start", {0x00, 0x00, 0x00, 0x00}, DecodeStatus::bad_match},
      {"match past the end of the output", cat({abcd, {0x00, 0x57, 0x24}, Bytes(131600, 0xFF), {0x00}}),
       DecodeStatus::overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(decode(c.block, out).status, c.want);
  }
}

// The output limit is the caller's area: a block that fits BLOCK_SIZE but not
// a smaller area is refused, and nothing past the area is touched.
TEST(CodecDamage, OutputLimitIsTheCallersArea) {
  const Bytes in = test::text_bytes(1000, 9);
  const Bytes coded = encode(in);
  Bytes out(999);
  EXPECT_EQ(decode_block(coded, out).status, DecodeStatus::overflow);
  const Bytes lits = cat({{0x0A}, Bytes(10, 'x')});
  Bytes small(9);
  EXPECT_EQ(decode_block(lits, small).status, DecodeStatus::overflow);
  Bytes exact(10);
  const DecodeResult r = decode_block(lits, exact);
  EXPECT_EQ(r.status, DecodeStatus::ok);
  EXPECT_EQ(exact, Bytes(10, 'x'));
}

}  // namespace
}  // namespace kardo
