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
#include "format/header.h"
#include "one_block.h"
#include "pacing.h"
#include "platform/platform.h"
#include "verify.h"

namespace kardo {
bool fits_one_block(int in, std::int64_t at, std::uint64_t& left) {
  platform::FileInfo info;
  if (!platform::file_info(in, info) || info.kind != platform::FileKind::regular ||
      info.size < static_cast<std::uint64_t>(at))
    return false;
  left = info.size - static_cast<std::uint64_t>(at);
  return left <= BLOCK_SIZE;
}

bool compress_one_block(int in, int out, std::uint8_t level, const StreamOptions& opt, Progress& totals,
                        Status& st) {
  if (workers_for(opt.workers) < ONE_BLOCK_MIN_THREADS || opt.header_first || !seeks_back(out)) return false;
  const std::int64_t in_at = platform::tell(in);
  const std::int64_t start = platform::tell(out);
  std::uint64_t left = 0;
  // An empty file has nothing to overlap.
  if (in_at < 0 || start < 0 || !fits_one_block(in, in_at, left) || left == 0) return false;
  // Areas the size of the file: a byte more than it had when measured sends
  // the run the usual way.
  ByteBuffer block(static_cast<std::size_t>(left));
  const std::size_t room = max_compressed_size(static_cast<std::size_t>(left));
  ByteBuffer record(RECORD_LENGTH_SIZE + room);
  EncodeContext ctx;
  ContentHash hash;
  if (block.empty() || record.empty() || !ctx.valid() || !hash.valid()) return false;

  // The encoder starts on the block's first bytes and trails the reads.
  InputFrontier frontier;
  std::atomic<std::size_t> coded{0};
  std::atomic<bool> encoded{false};
  // Wakes the writer as soon as the encoder ends, instead of at the end of
  // its nap.
  std::mutex ended_lock;
  std::condition_variable ended;
  std::size_t clen = 0;
  std::uint64_t encode_ms = 0;
  std::uint8_t* const body = record.data() + RECORD_LENGTH_SIZE;
  const auto encode = [&] {
    const std::uint64_t t0 = ElapsedTimer::now_ms();
    clen = encode_block(block.span(), {body, room}, ctx, &coded, frontier, opt.strength);
    encode_ms = ElapsedTimer::now_ms() - t0;
    {
      const std::lock_guard<std::mutex> lock(ended_lock);
      encoded.store(true, std::memory_order_release);
    }
    ended.notify_one();
  };
  platform::ThreadPlaces places;
  std::thread encoder = start_beside(places, encode);
  const auto stop_encoder = [&] {
    frontier.finish(0);
    if (encoder.joinable()) encoder.join();
  };

  // Read the block, hashing each piece while it is in the cache. Nothing is
  // written before the whole file is read: a file that has grown since it
  // was measured then goes the usual way, read again from the start.
  std::size_t n = 0;
  const BlockRead read = read_block(in, block.span(), opt.read_piece != 0 ? opt.read_piece : HASH_PIECE, hash,
                                    n, [&](std::size_t got) { frontier.advance(got); });
  if (read != BlockRead::whole) {
    stop_encoder();
    if (read == BlockRead::failed || !platform::seek_to(in, in_at)) {
      st = Status::read_failed;
      return true;
    }
    return false;
  }
  frontier.finish(n);
  if (!encoder.joinable()) encode();  // no thread to be had: one step after the other

  // The header's and the length's places are kept by zeros, so that an
  // archive cut short has no valid header; both are written last. Then
  // what the encoder has made final, as it goes on; after a failed write
  // the encoder is only waited for.
  const std::uint8_t zeros[HEADER_SIZE + RECORD_LENGTH_SIZE] = {};
  bool write_failed = !write_all(out, zeros, n != 0 ? sizeof zeros : HEADER_SIZE);
  std::size_t written = 0;
  for (;;) {
    const bool last = encoded.load(std::memory_order_acquire);
    const std::size_t end = coded.load(std::memory_order_acquire);
    if (n != 0 && end > written && !write_failed) {
      write_failed = !write_all(out, body + written, end - written);
      written = end;
      continue;
    }
    if (last) break;
    std::unique_lock<std::mutex> lock(ended_lock);
    ended.wait_for(lock, kWriterNap, [&] { return encoded.load(std::memory_order_acquire); });
  }
  if (encoder.joinable()) encoder.join();
  if (n != 0 && !write_failed) {
    store_u32(record.data(), static_cast<std::uint32_t>(clen));
    write_failed = !pwrite_all(out, record.data(), RECORD_LENGTH_SIZE, start + std::int64_t{HEADER_SIZE});
  }
  if (write_failed) {
    st = Status::write_failed;
    return true;
  }
  // Before the header that makes the archive valid.
  if (opt.verify && n != 0) {
    DecodeContext check_ctx{nullptr};
    ByteBuffer check;
    if (!restores_to({body, clen}, {block.data(), n}, check_ctx, check)) {
      st = Status::verify_failed;
      return true;
    }
  }
  count_compressed(totals, n, clen, encode_ms, opt);
  const std::array<std::uint8_t, HEADER_SIZE> marked = encode_checked_header(level, hash.digest());
  st = pwrite_all(out, marked.data(), marked.size(), start) ? Status::ok : Status::write_failed;
  return true;
}

}  // namespace kardo
