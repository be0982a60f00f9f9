#include <kardo/codec_stream.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "beside_thread.h"
#include "buffer.h"
#include "clock.h"
#include "common/byte_order.h"
#include "default_workers.h"
#include "file_io.h"
#include "format/block_record.h"
#include "format/members.h"
#include "one_block.h"
#include "ordered_writer.h"
#include "pacing.h"
#include "platform/platform.h"

namespace kardo {
namespace {

// How far ahead of the decoder this thread has the output area's memory
// taken, so that the decoder takes no page faults: two huge pages.
constexpr std::size_t kPrefaultAhead = std::size_t{4} << 20;

}  // namespace

bool only_record(int in, std::int64_t at, std::size_t& clen) {
  platform::FileInfo info;
  if (!platform::file_info(in, info) || info.kind != platform::FileKind::regular ||
      info.size < static_cast<std::uint64_t>(at))
    return false;
  const std::uint64_t left = info.size - static_cast<std::uint64_t>(at);
  std::uint8_t len[RECORD_LENGTH_SIZE];
  const bool got = left >= RECORD_LENGTH_SIZE &&
                   platform::read_full_at(in, len, sizeof len, at) == static_cast<std::ptrdiff_t>(sizeof len);
  // On Windows a positional read moves the offset (platform.h): back to the
  // record, where both this path and the general reader go on from.
  if (!platform::seek_to(in, at) || !got) return false;
  clen = load_u32(len);
  // Perhaps the header of an appended member: the general reader decides.
  if (may_start_member(len)) return false;
  return clen <= MAX_RECORD_SIZE && left <= RECORD_LENGTH_SIZE + clen;
}

bool restore_one_block(int in, int out, ContentHash* hash, const StreamOptions& opt, Progress& totals,
                       std::uint64_t& busy_ms, Status& st) {
  if (restore_workers_for(opt.workers) < ONE_BLOCK_MIN_THREADS) return false;
  const std::int64_t at = platform::tell(in);
  std::size_t clen = 0;
  if (at < 0 || !only_record(in, at, clen)) return false;
  ByteBuffer comp(clen);
  ByteBuffer plain(max_decoded_size(clen));
  DecodeContext ctx;
  if ((clen != 0 && comp.empty()) || plain.empty() || !ctx.valid()) return false;

  InputFrontier frontier;
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> decoded{false};
  // Wakes the writer as soon as the decoder ends, instead of at the end of
  // its nap.
  std::mutex ended_lock;
  std::condition_variable ended;
  DecodeResult result{DecodeStatus::ok, 0};
  std::uint64_t decode_ms = 0;
  platform::ThreadPlaces places;
  std::thread decoder = start_beside(places, [&] {
    const std::uint64_t t0 = ElapsedTimer::now_ms();
    result = decode_block(comp.span().first(clen), plain.span(), ctx, &ready, frontier);
    decode_ms = ElapsedTimer::now_ms() - t0;
    {
      const std::lock_guard<std::mutex> lock(ended_lock);
      decoded.store(true, std::memory_order_release);
    }
    ended.notify_one();
  });
  if (!decoder.joinable()) return false;
  if (!platform::seek_to(in, at + static_cast<std::int64_t>(RECORD_LENGTH_SIZE))) {
    frontier.finish(0);
    decoder.join();
    st = Status::read_failed;
    return true;
  }

  std::size_t prefaulted = 0;
  const auto prefault_ahead = [&] {
    const std::size_t to = std::min(plain.size(), ready.load(std::memory_order_acquire) + kPrefaultAhead);
    if (to <= prefaulted) return;
    platform::prefault(plain.data() + prefaulted, to - prefaulted);
    prefaulted = to;
  };
  // Writes what the decoder has made final; after a failed write only the
  // decoder's verdict is waited for.
  std::size_t written = 0;
  bool write_failed = false;
  // Until the end, in whole units (see OrderedWriter).
  const auto write_ready = [&](bool last) {
    std::size_t end = ready.load(std::memory_order_acquire);
    if (!last) end = end / OrderedWriter::UNIT * OrderedWriter::UNIT;
    if (end <= written || write_failed) return false;
    if (!write_all(out, plain.data() + written, end - written)) {
      write_failed = true;
      return false;
    }
    if (hash != nullptr) hash->update({plain.data() + written, end - written});
    written = end;
    return true;
  };

  // Read the whole body before writing anything: reading runs far ahead of
  // the decoder, while a write (which allocates the file's pages) can stall
  // long enough for the decoder to catch up with the input and wait.
  std::size_t got = 0;
  Status read_status = Status::ok;
  while (got < clen) {
    const std::size_t piece = opt.read_piece != 0 ? opt.read_piece : got == 0 ? kFirstPiece : kPiece;
    const std::size_t want = std::min(piece, clen - got);
    const std::ptrdiff_t r = read_full(in, comp.data() + got, want);
    if (r < 0) read_status = Status::read_failed;
    if (r > 0) got += static_cast<std::size_t>(r);
    if (r != static_cast<std::ptrdiff_t>(want)) {
      if (r >= 0) read_status = Status::truncated;
      break;
    }
    if (got < clen) frontier.advance(got);
    prefault_ahead();
  }
  frontier.finish(got);
  if (read_status != Status::ok) {
    decoder.join();
    st = read_status;
    return true;
  }
  for (;;) {
    const bool last = decoded.load(std::memory_order_acquire);
    if (!last) prefault_ahead();
    if (write_ready(last)) continue;
    if (last || write_failed) break;
    std::unique_lock<std::mutex> lock(ended_lock);
    ended.wait_for(lock, kWriterNap, [&] { return decoded.load(std::memory_order_acquire); });
  }
  decoder.join();
  busy_ms += decode_ms;
  if (result.status != DecodeStatus::ok) {
    st = Status::damaged;
    return true;
  }
  if (write_failed) {
    st = Status::write_failed;
    return true;
  }
  count_restored(totals, clen, result.size, busy_ms, opt);
  st = Status::ok;
  return true;
}

}  // namespace kardo
