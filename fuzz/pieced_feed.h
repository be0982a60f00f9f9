// Shared by the targets that code a block while another thread is still
// "reading" it: how the pieces come, read from the fuzz input, and the
// thread that publishes them behind an InputFrontier.
//
// A flags byte holds in bits 0-4 the count k of schedule bytes, in bit 5
// whether the block ends short, in bit 6 whether the first piece is there
// before the coder starts (otherwise it starts on nothing), in bit 7
// whether the coder publishes its progress. With a short end, two bytes
// (little-endian) follow that give where. Then k schedule bytes, each a
// piece: 0x00-0xBF are 1 to 192 bytes, 0xC0-0xFF 1 to 64 KiB; they repeat
// until the block is all there; with none, it comes in one piece.
//
// The bytes past the frontier are poisoned for AddressSanitizer and hold
// garbage until they are published, so a read ahead of the frontier is
// reported where it happens; the area is a heap one of exactly its size.
#pragma once

#include <kardo/codec_stream.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace kardo::fuzz {

struct FeedPlan {
  bool short_end = false;
  bool first_before = false;
  bool with_progress = false;
  std::size_t end_code = 0;  // with short_end: where the block ends, modulo its room
  std::vector<std::uint8_t> schedule;

  // Reads the plan: flags, then from data[at] on the end's bytes and the
  // schedule, moving at past them. False when the input is too short.
  bool read(std::uint8_t flags, const std::uint8_t* data, std::size_t size, std::size_t& at) {
    const std::size_t k = flags & 31u;
    short_end = (flags & 0x20) != 0;
    first_before = (flags & 0x40) != 0;
    with_progress = (flags & 0x80) != 0;
    if (short_end) {
      if (size - at < 2) return false;
      end_code = data[at] | std::size_t{data[at + 1]} << 8;
      at += 2;
    }
    if (size - at < k) return false;
    schedule.assign(data + at, data + at + k);
    at += k;
    return true;
  }

  // How many of `room` bytes the block has.
  std::size_t end_in(std::size_t room) const { return short_end && room != 0 ? end_code % room : room; }
};

// Publishes the first `end` bytes of src into an area of `room` bytes, in
// the plan's pieces, from a thread of its own once start() is called.
class PiecedFeed {
 public:
  PiecedFeed(const FeedPlan& plan, const std::uint8_t* src, std::size_t room, std::size_t end)
      : plan_(plan), src_(src), room_(room), end_(end), buf_(new std::uint8_t[room]) {
    std::memset(buf_.get(), kGarbage, room_);
    ASAN_POISON_MEMORY_REGION(buf_.get(), room_);
    if (plan_.first_before && end_ != 0) publish_next();
  }
  ~PiecedFeed() {
    join();
    ASAN_UNPOISON_MEMORY_REGION(buf_.get(), room_);
  }
  PiecedFeed(const PiecedFeed&) = delete;
  PiecedFeed& operator=(const PiecedFeed&) = delete;

  std::span<const std::uint8_t> area() const { return {buf_.get(), room_}; }
  const InputFrontier& frontier() const { return frontier_; }

  // Publishes the rest, calling after_piece after each piece.
  void start(std::function<void()> after_piece = {}) {
    feeder_ = std::thread([this, after_piece] {
      while (sent_ < end_) {
        publish_next();
        if (after_piece) after_piece();
      }
      frontier_.finish(end_);
    });
  }
  void join() {
    if (feeder_.joinable()) feeder_.join();
  }

 private:
  static constexpr std::uint8_t kGarbage = 0xA5;
  // Beyond this many pieces the rest comes at once, so that long blocks in
  // small pieces stay quick.
  static constexpr std::size_t kMaxPieces = 1024;

  static std::size_t piece_size(std::uint8_t code) {
    return code < 0xC0 ? std::size_t{code} + 1u : std::size_t{code - 0xBFu} * 1024u;
  }

  // Makes the next piece hold src's bytes and be readable before the
  // frontier tells the coder. The readable bytes are always a prefix of an
  // area new[] aligned, so the poisoning is exact to the byte.
  void publish_next() {
    const std::vector<std::uint8_t>& s = plan_.schedule;
    const std::size_t want = pieces_ >= kMaxPieces || s.empty() ? end_ : piece_size(s[pieces_ % s.size()]);
    ++pieces_;
    const std::size_t to = sent_ + std::min(want, end_ - sent_);
    ASAN_UNPOISON_MEMORY_REGION(buf_.get() + sent_, to - sent_);
    std::memcpy(buf_.get() + sent_, src_ + sent_, to - sent_);
    sent_ = to;
    if (sent_ < end_) frontier_.advance(sent_);
  }

  const FeedPlan& plan_;
  const std::uint8_t* const src_;
  const std::size_t room_;
  const std::size_t end_;
  const std::unique_ptr<std::uint8_t[]> buf_;
  InputFrontier frontier_;
  std::size_t sent_ = 0;
  std::size_t pieces_ = 0;
  std::thread feeder_;
};

}  // namespace kardo::fuzz
