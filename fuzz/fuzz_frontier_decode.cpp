// One compressed block decoded while another thread is still "reading" it:
// the decoder given an InputFrontier against decode_block on the bytes held
// whole.
//
// Input: byte 0 picks the output area (as in fuzz_decode_block); byte 1
// holds in bits 0-4 the count k of schedule bytes, in bit 5 whether the
// input is cut short, in bit 6 whether the first piece is there before the
// decoder starts (otherwise it starts on nothing), in bit 7 whether it
// publishes its progress. With a cut, two bytes (little-endian) give where,
// modulo the block's length. Then k schedule bytes, each a piece: 0x00-0xBF
// are 1 to 192 bytes, 0xC0-0xFF 1 to 64 KiB; they repeat until the block
// (or its cut) is all there; with none, it comes in one piece. The rest is
// the block.
//
// The bytes of the block past the frontier are poisoned for
// AddressSanitizer and hold garbage until they are published, so a read
// ahead of the frontier is reported where it happens; the block is a heap
// area of exactly its size and the output areas end at a guard page.
//
// Checked: the verdict is decode_block's on the block; cut short, it is
// truncated, or the damage decode_block finds in the bytes that did arrive
// (the decoder stops at the cut without taking the steps just before it,
// which decode_block may find damaged). The content on success is the
// same, and every published count covers bytes that are final.
#include <kardo/codec.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fuzz_support.h"

namespace {

using kardo::BLOCK_SIZE;
using kardo::DecodeContext;
using kardo::DecodeResult;
using kardo::DecodeStatus;
using kardo::InputFrontier;
using kardo::fuzz::GuardedArea;

constexpr std::uint8_t kGarbage = 0xA5;
// Beyond this many pieces the rest comes at once, so that long blocks in
// small pieces stay quick.
constexpr std::size_t kMaxPieces = 1024;

std::size_t piece_size(std::uint8_t code) {
  return code < 0xC0 ? std::size_t{code} + 1u : std::size_t{code - 0xBFu} * 1024u;
}

// As in fuzz_decode_block: mostly near the exact fit.
std::size_t capacity(std::uint8_t b, const DecodeResult& full) {
  const std::size_t k = b & 63;
  if (full.status != DecodeStatus::ok || b >= 192) return k;
  if (b < 128) return std::min(full.size + k, BLOCK_SIZE);
  return full.size - std::min(full.size, k + 1);
}

// Makes bytes from..to of buf hold src's and be readable, before the
// frontier tells the decoder. The readable bytes are always a prefix of an
// area new[] aligned, so the poisoning is exact to the byte.
void publish(std::uint8_t* buf, const std::uint8_t* src, std::size_t from, std::size_t to) {
  if (to == from) return;
  ASAN_UNPOISON_MEMORY_REGION(buf + from, to - from);
  std::memcpy(buf + from, src + from, to - from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const GuardedArea ref_area(BLOCK_SIZE);
  static const GuardedArea out_area(BLOCK_SIZE);
  static DecodeContext ref_ctx;
  static DecodeContext ctx;
  FUZZ_CHECK(ref_ctx.valid() && ctx.valid());

  const std::uint8_t area_pick = data[0];
  const std::size_t k = data[1] & 31u;
  const bool cut = (data[1] & 0x20) != 0;
  const bool first_before = (data[1] & 0x40) != 0;
  const bool with_progress = (data[1] & 0x80) != 0;
  std::size_t at = 2;
  std::size_t cut_code = 0;
  if (cut) {
    if (size - at < 2) return 0;
    cut_code = data[at] | std::size_t{data[at + 1]} << 8;
    at += 2;
  }
  if (size - at < k) return 0;
  const std::vector<std::uint8_t> schedule(data + at, data + at + k);
  at += k;
  const std::uint8_t* const src = data + at;
  const std::size_t n = size - at;
  const std::size_t end = cut && n != 0 ? cut_code % n : n;

  // The reference: decode_block on the bytes that arrive, held whole, in
  // an area of the same size.
  const std::unique_ptr<std::uint8_t[]> whole(new std::uint8_t[end]);
  if (end != 0) std::memcpy(whole.get(), src, end);
  const std::span<const std::uint8_t> ref_in(whole.get(), end);
  const DecodeResult full = kardo::decode_block(ref_in, ref_area.tail(BLOCK_SIZE), ref_ctx);
  const std::size_t cap = capacity(area_pick, full);
  const auto ref_out = ref_area.tail(cap);
  const DecodeResult ref = kardo::decode_block(ref_in, ref_out, ref_ctx);

  const std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[n]);
  std::memset(buf.get(), kGarbage, n);
  ASAN_POISON_MEMORY_REGION(buf.get(), n);
  InputFrontier frontier;
  std::size_t sent = 0;
  std::size_t pieces = 0;
  const auto next_piece = [&] {
    const std::size_t want =
        pieces >= kMaxPieces || schedule.empty() ? end : piece_size(schedule[pieces % k]);
    ++pieces;
    return std::min(want, end - sent);
  };
  if (first_before && end != 0) {
    const std::size_t first = next_piece();
    publish(buf.get(), src, 0, first);
    sent = first;
    if (sent < end) frontier.advance(sent);
  }
  std::thread feeder([&] {
    while (sent < end) {
      const std::size_t to = sent + next_piece();
      publish(buf.get(), src, sent, to);
      sent = to;
      if (sent < end) frontier.advance(sent);
    }
    frontier.finish(end);
  });

  const auto out = out_area.tail(cap);
  std::atomic<std::size_t> progress{0};
  const DecodeResult r =
      kardo::decode_block({buf.get(), n}, out, ctx, with_progress ? &progress : nullptr, frontier);
  feeder.join();
  ASAN_UNPOISON_MEMORY_REGION(buf.get(), n);

  if (end < n)
    FUZZ_CHECK(r.status == DecodeStatus::truncated || r.status == ref.status);
  else
    FUZZ_CHECK(r.status == ref.status);
  if (r.status == DecodeStatus::ok) {
    FUZZ_CHECK(r.size == ref.size);
    FUZZ_CHECK(r.size == 0 || std::memcmp(out.data(), ref_out.data(), r.size) == 0);
  }
  if (with_progress) {
    const std::size_t published = progress.load();
    FUZZ_CHECK(published <= cap);
    if (r.status == DecodeStatus::ok) FUZZ_CHECK(published == r.size);
    // Whatever the verdict, what was published is the true content so far
    // when the bytes that arrived decode.
    if (ref.status == DecodeStatus::ok)
      FUZZ_CHECK(published <= ref.size &&
                 (published == 0 || std::memcmp(out.data(), ref_out.data(), published) == 0));
  }
  return 0;
}
