// One block encoded while another thread is still "reading" it: the
// encoder given an InputFrontier against encode_block on the bytes held
// whole.
//
// Input: byte 0 holds in bits 0-4 the count k of schedule bytes, in bit 5
// whether the block ends short of its room, in bit 6 whether the first
// piece is there before the encoder starts (otherwise it starts on
// nothing), in bit 7 whether it publishes its progress. With a short end,
// two bytes (little-endian) give where, modulo the room. Then k schedule
// bytes, each a piece: 0x00-0xBF are 1 to 192 bytes, 0xC0-0xFF 1 to 64 KiB;
// they repeat until the block is all there; with none, it comes in one
// piece. The rest is the room, whose first bytes are the block.
//
// The bytes of the room past the frontier are poisoned for
// AddressSanitizer and hold garbage until they are published, so a read
// ahead of the frontier is reported where it happens; the room is a heap
// area of exactly its size and the output area ends at a guard page.
//
// Checked: the bytes are encode_block's on the block, and every count
// published covers bytes that are final (the feeding thread copies the
// output behind each count it sees and compares at the end).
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
using kardo::EncodeContext;
using kardo::InputFrontier;
using kardo::max_compressed_size;
using kardo::fuzz::GuardedArea;

constexpr std::uint8_t kGarbage = 0xA5;
// Beyond this many pieces the rest comes at once, so that long blocks in
// small pieces stay quick.
constexpr std::size_t kMaxPieces = 1024;

std::size_t piece_size(std::uint8_t code) {
  return code < 0xC0 ? std::size_t{code} + 1u : std::size_t{code - 0xBFu} * 1024u;
}

// Makes bytes from..to of buf hold src's and be readable, before the
// frontier tells the encoder. The readable bytes are always a prefix of an
// area new[] aligned, so the poisoning is exact to the byte.
void publish(std::uint8_t* buf, const std::uint8_t* src, std::size_t from, std::size_t to) {
  if (to == from) return;
  ASAN_UNPOISON_MEMORY_REGION(buf + from, to - from);
  std::memcpy(buf + from, src + from, to - from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const GuardedArea ref_area(max_compressed_size(BLOCK_SIZE));
  static const GuardedArea out_area(max_compressed_size(BLOCK_SIZE));
  static EncodeContext ref_ctx;
  static EncodeContext ctx;
  FUZZ_CHECK(ref_ctx.valid() && ctx.valid());

  const std::size_t k = data[0] & 31u;
  const bool cut = (data[0] & 0x20) != 0;
  const bool first_before = (data[0] & 0x40) != 0;
  const bool with_progress = (data[0] & 0x80) != 0;
  std::size_t at = 1;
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
  const std::size_t room = std::min(size - at, BLOCK_SIZE);
  if (room == 0) return 0;
  const std::size_t end = cut ? cut_code % room : room;

  // The reference: encode_block on the block held whole, in an area of
  // its size.
  const std::unique_ptr<std::uint8_t[]> whole(new std::uint8_t[end]);
  if (end != 0) std::memcpy(whole.get(), src, end);
  const auto ref_out = ref_area.tail(max_compressed_size(end));
  const std::size_t ref_size = kardo::encode_block({whole.get(), end}, ref_out, ref_ctx);

  const std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[room]);
  std::memset(buf.get(), kGarbage, room);
  ASAN_POISON_MEMORY_REGION(buf.get(), room);
  const auto out = out_area.tail(max_compressed_size(room));
  InputFrontier frontier;
  std::atomic<std::size_t> progress{0};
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
  std::thread feeder([&] {
    while (sent < end) {
      const std::size_t to = sent + next_piece();
      publish(buf.get(), src, sent, to);
      sent = to;
      if (sent < end) frontier.advance(sent);
      if (with_progress) watch();
    }
    frontier.finish(end);
  });

  const std::size_t r =
      kardo::encode_block({buf.get(), room}, out, ctx, with_progress ? &progress : nullptr, frontier);
  feeder.join();
  ASAN_UNPOISON_MEMORY_REGION(buf.get(), room);

  FUZZ_CHECK(r == ref_size);
  FUZZ_CHECK(r == 0 || std::memcmp(out.data(), ref_out.data(), r) == 0);
  if (with_progress) {
    FUZZ_CHECK(counts_in_order);
    FUZZ_CHECK(progress.load() == r);
    FUZZ_CHECK(seen.size() <= r && (seen.empty() || std::memcmp(seen.data(), out.data(), seen.size()) == 0));
  }
  return 0;
}
