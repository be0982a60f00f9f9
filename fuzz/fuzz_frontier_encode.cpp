// One block encoded while another thread is still "reading" it: the
// encoder given an InputFrontier against encode_block on the bytes held
// whole.
//
// Input: byte 0 is the flags byte of pieced_feed.h, followed by the short
// end's bytes and the schedule it names; the rest is the room, whose first
// bytes are the block. The room is read behind the frontier as
// pieced_feed.h says, and the output area ends at a guard page.
//
// Checked, for the classic coder and one stronger strength: the bytes are
// encode_block's on the block at that strength, and every count
// published covers bytes that are final (the feeding thread copies the
// output behind each count it sees and compares at the end).
#include <kardo/codec_stream.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "pieced_feed.h"

namespace {

using kardo::BLOCK_SIZE;
using kardo::EncodeContext;
using kardo::max_compressed_size;
using kardo::fuzz::FeedPlan;
using kardo::fuzz::GuardedArea;
using kardo::fuzz::PiecedFeed;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const GuardedArea ref_area(max_compressed_size(BLOCK_SIZE));
  static const GuardedArea out_area(max_compressed_size(BLOCK_SIZE));
  static EncodeContext ref_ctx;
  static EncodeContext ctx;
  FUZZ_CHECK(ref_ctx.valid() && ctx.valid());

  FeedPlan plan;
  std::size_t at = 1;
  if (!plan.read(data[0], data, size, at)) return 0;
  const std::uint8_t* const src = data + at;
  const std::size_t room = std::min(size - at, BLOCK_SIZE);
  if (room == 0) return 0;
  const std::size_t end = plan.end_in(room);

  // The classic coder, and a stronger one chosen by the input's size (the
  // parses that look ahead and cut matches short wait at the frontier too).
  const auto strengths = {kardo::Strength::classic, static_cast<kardo::Strength>(2 + size % 5)};
  for (const kardo::Strength strength : strengths) {
    // The reference: encode_block on the block held whole, in an area of
    // its size.
    const std::unique_ptr<std::uint8_t[]> whole(new std::uint8_t[end]);
    if (end != 0) std::memcpy(whole.get(), src, end);
    const auto ref_out = ref_area.tail(max_compressed_size(end));
    const std::size_t ref_size = kardo::encode_block({whole.get(), end}, ref_out, ref_ctx, strength);

    const auto out = out_area.tail(max_compressed_size(room));
    std::atomic<std::size_t> progress{0};
    // The feeder also copies the output behind the counts it sees, as a
    // writer would.
    std::vector<std::uint8_t> seen;
    bool counts_in_order = true;
    const auto watch = [&] {
      const std::size_t v = progress.load(std::memory_order_acquire);
      if (v < seen.size() || v > out.size()) {
        counts_in_order = false;
        return;
      }
      seen.insert(seen.end(), out.begin() + static_cast<std::ptrdiff_t>(seen.size()),
                  out.begin() + static_cast<std::ptrdiff_t>(v));
    };
    PiecedFeed feed(plan, src, room, end);
    if (plan.with_progress)
      feed.start(watch);
    else
      feed.start();
    const std::size_t r = kardo::encode_block(feed.area(), out, ctx, plan.with_progress ? &progress : nullptr,
                                              feed.frontier(), strength);
    feed.join();

    FUZZ_CHECK(r == ref_size);
    FUZZ_CHECK(r == 0 || std::memcmp(out.data(), ref_out.data(), r) == 0);
    if (plan.with_progress) {
      FUZZ_CHECK(counts_in_order);
      FUZZ_CHECK(progress.load() == r);
      FUZZ_CHECK(seen.size() <= r &&
                 (seen.empty() || std::memcmp(seen.data(), out.data(), seen.size()) == 0));
    }
  }
  return 0;
}
