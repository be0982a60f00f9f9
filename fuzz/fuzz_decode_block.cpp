// Arbitrary bytes as one compressed block. Byte 0 picks a second output
// area; the rest is the block. Each input is decoded twice, first into a
// full BLOCK_SIZE area, then into the second area, both flush against a
// guard page. Apart from running out of room, the two must agree. The
// second decode also publishes its progress, which must only ever cover
// bytes the first decode produced too.
#include <kardo/codec_stream.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "fuzz_support.h"

namespace {

using kardo::BLOCK_SIZE;
using kardo::DecodeContext;
using kardo::DecodeResult;
using kardo::DecodeStatus;
using kardo::fuzz::GuardedArea;

// Room near the exact fit is where shortcuts that store past the last byte
// go wrong, so most choices land there.
std::size_t second_capacity(std::uint8_t b, const DecodeResult& full) {
  const std::size_t k = b & 63;
  if (full.status != DecodeStatus::ok || b >= 192) return k;  // a tiny area
  if (b < 128) return std::min(full.size + k, BLOCK_SIZE);    // enough, 0-63 to spare
  return full.size - std::min(full.size, k + 1);              // 1-64 bytes short
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const GuardedArea first_area(BLOCK_SIZE);
  static const GuardedArea second_area(BLOCK_SIZE);
  // Reused: each decode starts from a cleared table.
  static DecodeContext ctx;
  FUZZ_CHECK(ctx.valid());

  // An exact-size heap copy, so that AddressSanitizer sees a read past the
  // block's end.
  const std::size_t n = size - 1;
  const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[n]);
  if (n != 0) std::memcpy(block.get(), data + 1, n);
  const std::span<const std::uint8_t> in(block.get(), n);

  const auto full_out = first_area.tail(BLOCK_SIZE);
  const DecodeResult full = kardo::decode_block(in, full_out, ctx);
  if (full.status == DecodeStatus::ok) FUZZ_CHECK(full.size <= BLOCK_SIZE);

  const std::size_t cap = second_capacity(data[0], full);
  const auto out = second_area.tail(cap);
  std::atomic<std::size_t> progress{0};
  const DecodeResult r = kardo::decode_block(in, out, ctx, &progress);
  const std::size_t published = progress.load();
  FUZZ_CHECK(published <= cap);
  if (r.status == DecodeStatus::ok) FUZZ_CHECK(published == r.size);
  if (full.status == DecodeStatus::ok)
    FUZZ_CHECK(published <= full.size &&
               (published == 0 || std::memcmp(out.data(), full_out.data(), published) == 0));
  if (full.status != DecodeStatus::ok) {
    FUZZ_CHECK(r.status != DecodeStatus::ok);
  } else if (full.size > cap) {
    FUZZ_CHECK(r.status == DecodeStatus::overflow);
  } else {
    FUZZ_CHECK(r.status == DecodeStatus::ok);
    FUZZ_CHECK(r.size == full.size);
    FUZZ_CHECK(full.size == 0 || std::memcmp(out.data(), full_out.data(), full.size) == 0);
  }
  return 0;
}
