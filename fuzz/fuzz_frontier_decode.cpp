// One compressed block decoded while another thread is still "reading" it:
// the decoder given an InputFrontier against decode_block on the bytes held
// whole.
//
// Input: byte 0 picks the output area (as in fuzz_decode_block); byte 1
// is the flags byte of pieced_feed.h, followed by the cut's bytes and the
// schedule it names; the rest is the block, read behind the frontier as
// pieced_feed.h says (a short end is a cut, modulo the block's length).
// The output areas end at a guard page.
//
// Checked: the verdict is decode_block's on the block; cut short, it is
// truncated, or the damage decode_block finds in the bytes that did arrive
// (the decoder stops at the cut without taking the steps just before it,
// which decode_block may find damaged). The content on success is the
// same, and every published count covers bytes that are final.
#include <kardo/codec_stream.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "pieced_feed.h"

namespace {

using kardo::BLOCK_SIZE;
using kardo::DecodeContext;
using kardo::DecodeResult;
using kardo::DecodeStatus;
using kardo::fuzz::FeedPlan;
using kardo::fuzz::GuardedArea;
using kardo::fuzz::PiecedFeed;

// As in fuzz_decode_block: mostly near the exact fit.
std::size_t capacity(std::uint8_t b, const DecodeResult& full) {
  const std::size_t k = b & 63;
  if (full.status != DecodeStatus::ok || b >= 192) return k;
  if (b < 128) return std::min(full.size + k, BLOCK_SIZE);
  return full.size - std::min(full.size, k + 1);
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
  FeedPlan plan;
  std::size_t at = 2;
  if (!plan.read(data[1], data, size, at)) return 0;
  const std::uint8_t* const src = data + at;
  const std::size_t n = size - at;
  const std::size_t end = plan.end_in(n);

  // The reference: decode_block on the bytes that arrive, held whole, in
  // an area of the same size.
  const std::unique_ptr<std::uint8_t[]> whole(new std::uint8_t[end]);
  if (end != 0) std::memcpy(whole.get(), src, end);
  const std::span<const std::uint8_t> ref_in(whole.get(), end);
  const DecodeResult full = kardo::decode_block(ref_in, ref_area.tail(BLOCK_SIZE), ref_ctx);
  const std::size_t cap = capacity(area_pick, full);
  const auto ref_out = ref_area.tail(cap);
  const DecodeResult ref = kardo::decode_block(ref_in, ref_out, ref_ctx);

  PiecedFeed feed(plan, src, n, end);
  feed.start();
  const auto out = out_area.tail(cap);
  std::atomic<std::size_t> progress{0};
  const DecodeResult r =
      kardo::decode_block(feed.area(), out, ctx, plan.with_progress ? &progress : nullptr, feed.frontier());
  feed.join();

  if (end < n)
    FUZZ_CHECK(r.status == DecodeStatus::truncated || r.status == ref.status);
  else
    FUZZ_CHECK(r.status == ref.status);
  if (r.status == DecodeStatus::ok) {
    FUZZ_CHECK(r.size == ref.size);
    FUZZ_CHECK(r.size == 0 || std::memcmp(out.data(), ref_out.data(), r.size) == 0);
  }
  if (plan.with_progress) {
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
