#include <kardo/codec.h>

#include <algorithm>

#include "file_io.h"
#include "format/header.h"
#include "format/integrity.h"
#include "one_block.h"
#include "platform/platform.h"
#include "spread_compress.h"
#include "stream_compressor.h"
#include "streams.h"

namespace kardo {
namespace {

// Reads what the input has, up to n bytes; 0 at its end, -1 on an error. An
// input that can keep the run waiting (a pipe, a terminal) is waited for in
// short rounds, and the blocks coded meanwhile are written between them, so
// that a failing output ends the run while the input is still silent.
std::ptrdiff_t read_some(int fd, bool wait_in_rounds, std::uint8_t* buf, std::size_t n, StreamCompressor& c) {
  constexpr int kRoundMs = 100;
  for (;;) {
    if (wait_in_rounds) {
      const platform::Readiness ready = platform::wait_readable(fd, c.in_flight() ? kRoundMs : -1);
      if (ready == platform::Readiness::failed) return -1;
      if (ready == platform::Readiness::timed_out && c.flush() != Status::ok) return -1;
      if (ready != platform::Readiness::ready) continue;
    }
    const std::ptrdiff_t got = platform::read_some(fd, buf, n);
    if (got != platform::kWouldBlock) return got;
    wait_in_rounds = true;
  }
}

}  // namespace

Status compress_archive(int in, int out, std::uint8_t level, const StreamOptions& opt, Progress& totals) {
  totals = Progress{0, HEADER_SIZE, 0};
  // Where the header goes last, the compressor writes zeros there first
  // rather than seeking past it: a device such as /dev/null reports offset 0
  // for every seek. An archive cut short then has no valid header.
  const bool header_last = !opt.header_first && seeks_back(out);
  if (header_last) {
    Status st = Status::ok;
    if (compress_small(in, out, level, opt, totals, st) ||
        compress_one_block(in, out, level, opt, totals, st))
      return st;
  }
  // Not before: the paths above take a regular file to an output that
  // seeks, neither of them a pipe.
  platform::widen_pipe(in);
  platform::widen_pipe(out);
  const std::int64_t start = header_last ? platform::tell(out) : 0;
  {
    Status st = Status::ok;
    std::array<std::uint8_t, HEADER_SIZE> marked{};
    if (compress_spread(in, out, level, opt, !header_last, totals, marked, st)) {
      if (st != Status::ok) return st;
      if (header_last && !pwrite_all(out, marked.data(), marked.size(), start)) return Status::write_failed;
      return Status::ok;
    }
  }
  // Otherwise (one worker, a pipe, or no thread or memory for the spread
  // path) the blocks are read on this thread.
  StreamCompressor c(level, opt, !header_last,
                     [out](const std::uint8_t* p, std::size_t n) { return write_all(out, p, n); });
  platform::FileInfo info;
  const bool wait_in_rounds = !platform::file_info(in, info) || info.kind != platform::FileKind::regular;
  // A regular file is read at explicit offsets, so that the block after the
  // one being filled can be read too, a piece for every two of the other:
  // its coder then starts at once instead of once the block before it is
  // all read, which on a file of several blocks made the second block's
  // coder, not the slowest, the one that ended last.
  const std::int64_t first = wait_in_rounds ? -1 : platform::tell(in);
  const bool positional = first >= 0;
  std::int64_t block_at = first;  // where the block being filled starts
  std::int64_t read_to = first;   // where reading in order has got to
  std::size_t ahead_n = 0;        // bytes read of the next block
  bool ahead_ended = false;       // its reads met the end or an error
  std::size_t pieces = 0;
  Status st = Status::ok;
  for (;;) {
    // Read straight into the block, a piece at a time so that the piece is
    // hashed while it is still in the cache.
    const std::span<std::uint8_t> room = c.room();
    if (room.empty()) {
      st = c.status();
      break;
    }
    const std::size_t want = std::min(room.size(), HASH_PIECE);
    // The block being filled may hold what was read of it ahead.
    if (positional) read_to = block_at + static_cast<std::int64_t>(BLOCK_SIZE - room.size());
    const std::ptrdiff_t got = positional ? platform::read_full_at(in, room.data(), want, read_to)
                                          : read_some(in, wait_in_rounds, room.data(), want, c);
    if (got <= 0) {
      // A failed output found while waiting comes first.
      st = c.status() != Status::ok ? c.status() : got < 0 ? Status::read_failed : Status::ok;
      break;
    }
    read_to += got;
    st = c.commit(static_cast<std::size_t>(got));
    if (st != Status::ok) break;
    if (static_cast<std::size_t>(got) == room.size()) {
      // The block read ahead is now the one being filled.
      block_at += static_cast<std::int64_t>(BLOCK_SIZE);
      ahead_n = 0;
      ahead_ended = false;
    }
    if (!positional || ahead_ended || ++pieces % 2 != 0) continue;
    const std::span<std::uint8_t> ahead = c.room_ahead();
    if (ahead.empty()) continue;
    // An end or an error there is met again when that block is read in
    // order; until then nothing more is read ahead.
    const std::size_t want_ahead = std::min(ahead.size(), HASH_PIECE);
    const std::ptrdiff_t r = platform::read_full_at(
        in, ahead.data(), want_ahead, block_at + static_cast<std::int64_t>(BLOCK_SIZE + ahead_n));
    ahead_ended = r != static_cast<std::ptrdiff_t>(want_ahead);
    if (r <= 0) continue;
    ahead_n += static_cast<std::size_t>(r);
    st = c.commit_ahead(static_cast<std::size_t>(r));
    if (st != Status::ok) break;
  }
  // Where reading in order would have left the offset.
  if (positional) platform::seek_to(in, read_to);
  std::array<std::uint8_t, HEADER_SIZE> marked{};
  if (st == Status::ok) st = c.finish(marked);
  totals = c.totals();
  if (st != Status::ok) return st;
  if (header_last && !pwrite_all(out, marked.data(), marked.size(), start)) return Status::write_failed;
  return Status::ok;
}

}  // namespace kardo
