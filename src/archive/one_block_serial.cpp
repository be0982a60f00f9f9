#include <kardo/codec.h>

#include <algorithm>

#include "buffer.h"
#include "clock.h"
#include "common/byte_order.h"
#include "default_workers.h"
#include "file_io.h"
#include "format/block_record.h"
#include "format/header.h"
#include "format/members.h"
#include "one_block.h"
#include "platform/platform.h"
#include "record_areas.h"
#include "verify.h"

namespace kardo {
namespace {

// Records below this size restore into an area of small pages: their
// output area, sized for the most a record can decode to, is mostly never
// written, and a huge page would be cleared whole for the few bytes that are.
constexpr std::size_t kHugeOutputFrom = 256 * 1024;

}  // namespace

bool compress_small(int in, int out, std::uint8_t level, const StreamOptions& opt, Progress& totals,
                    Status& st) {
  const std::int64_t in_at = platform::tell(in);
  const std::int64_t start = platform::tell(out);
  std::uint64_t left = 0;
  if (in_at < 0 || start < 0 || !fits_one_block(in, in_at, left)) return false;
  // The size first: working out the default worker count reads system files.
  if (left >= ONE_BLOCK_THREAD_FROM_COMPRESS && workers_for(opt.workers) >= ONE_BLOCK_MIN_THREADS)
    return false;
  const std::size_t size = static_cast<std::size_t>(left);
  // The record follows the header's place in one area, so that both go out
  // in one write.
  constexpr std::size_t kHead = HEADER_SIZE + RECORD_LENGTH_SIZE;
  RecordAreas own;
  RecordAreas& areas = opt.areas != nullptr ? *opt.areas : own;
  std::uint8_t* const block = size != 0 ? area_of(areas.input, size) : nullptr;
  std::uint8_t* const record = area_of(areas.output, kHead + max_compressed_size(size));
  EncodeContext& ctx = areas.encode;
  if (size != 0 && !ctx.valid()) ctx = EncodeContext();
  ContentHash hash;
  if ((size != 0 && (block == nullptr || !ctx.valid())) || record == nullptr || !hash.valid()) return false;

  // Hashed a piece at a time while it is in the cache. A file that has
  // grown since it was measured goes the usual way, read again from the
  // start.
  std::size_t n = 0;
  const BlockRead read = read_block(in, {block, size}, opt.read_piece != 0 ? opt.read_piece : HASH_PIECE,
                                    hash, n, [](std::size_t) {});
  if (read != BlockRead::whole) {
    if (read == BlockRead::failed || !platform::seek_to(in, in_at)) {
      st = Status::read_failed;
      return true;
    }
    return false;
  }

  std::size_t clen = 0;
  std::uint64_t encode_ms = 0;
  if (n != 0) {
    const std::uint64_t t0 = ElapsedTimer::now_ms();
    clen = encode_block({block, n}, {record + kHead, max_compressed_size(n)}, ctx, opt.strength);
    encode_ms = ElapsedTimer::now_ms() - t0;
  }
  // Before anything is written: a record that does not restore to the
  // block leaves the output empty.
  if (opt.verify && n != 0) {
    DecodeContext check_ctx{nullptr};
    ByteBuffer check;
    if (!restores_to({record + kHead, clen}, {block, n}, check_ctx, check)) {
      st = Status::verify_failed;
      return true;
    }
  }
  // Zeros keep the header's place, so that an archive cut short has no
  // valid header; it is written last.
  std::fill_n(record, HEADER_SIZE, std::uint8_t{0});
  store_u32(record + HEADER_SIZE, static_cast<std::uint32_t>(clen));
  if (!write_all(out, record, n != 0 ? kHead + clen : HEADER_SIZE)) {
    st = Status::write_failed;
    return true;
  }
  count_compressed(totals, n, clen, encode_ms, opt);
  const std::array<std::uint8_t, HEADER_SIZE> marked = encode_checked_header(level, hash.digest());
  st = pwrite_all(out, marked.data(), marked.size(), start) ? Status::ok : Status::write_failed;
  return true;
}

bool restore_small(int in, int out, ContentHash* hash, const StreamOptions& opt, Progress& totals,
                   std::uint64_t& busy_ms, Status& st) {
  const std::int64_t at = platform::tell(in);
  std::size_t clen = 0;
  RecordAreas own;
  RecordAreas& areas = opt.areas != nullptr ? *opt.areas : own;
  std::uint8_t* comp = nullptr;
  std::size_t got = 0;   // bytes of the record's body read
  std::size_t skip = 0;  // where in comp the body starts
  if (at < 0) return false;
  const std::int64_t body_at = at + static_cast<std::int64_t>(RECORD_LENGTH_SIZE);
  platform::FileInfo info;
  if (opt.read_piece == 0 && platform::file_info(in, info) && info.kind == platform::FileKind::regular &&
      info.size >= static_cast<std::uint64_t>(at) + RECORD_LENGTH_SIZE &&
      info.size - static_cast<std::uint64_t>(at) - RECORD_LENGTH_SIZE < ONE_BLOCK_THREAD_FROM_RESTORE) {
    // A small archive's length and body in one read, judged as
    // only_record() would. Where another path is to read it, the offset
    // goes back to the record (a positional read moves it on Windows).
    const std::size_t left = static_cast<std::size_t>(info.size - static_cast<std::uint64_t>(at));
    const auto elsewhere = [&] {
      platform::seek_to(in, at);
      return false;
    };
    std::uint8_t* const whole = area_of(areas.input, left);
    if (whole == nullptr || platform::read_full_at(in, whole, left, at) != static_cast<std::ptrdiff_t>(left))
      return elsewhere();
    clen = load_u32(whole);
    if (may_start_member(whole) || clen > MAX_RECORD_SIZE || left > RECORD_LENGTH_SIZE + clen)
      return elsewhere();
    if (clen >= ONE_BLOCK_THREAD_FROM_RESTORE && workers_for(opt.workers) >= ONE_BLOCK_MIN_THREADS)
      return elsewhere();
    comp = whole;
    skip = RECORD_LENGTH_SIZE;
    got = left - RECORD_LENGTH_SIZE;
    if (got < clen) {
      st = Status::truncated;
      return true;
    }
  } else {
    if (!only_record(in, at, clen)) return false;
    if (clen >= ONE_BLOCK_THREAD_FROM_RESTORE && workers_for(opt.workers) >= ONE_BLOCK_MIN_THREADS)
      return false;
    if (clen != 0) {
      comp = area_of(areas.input, clen);
      if (comp == nullptr) return false;
    }
  }
  const std::size_t room = max_decoded_size(clen);
  std::uint8_t* const plain = area_of(areas.output, room, clen >= kHugeOutputFrom);
  DecodeContext& ctx = areas.decode;
  if (!ctx.valid()) ctx = DecodeContext();
  if (plain == nullptr || !ctx.valid()) return false;

  std::uint8_t* const body = comp + skip;
  while (got < clen) {
    const std::size_t want = std::min(opt.read_piece != 0 ? opt.read_piece : clen, clen - got);
    const std::ptrdiff_t r =
        platform::read_full_at(in, body + got, want, body_at + static_cast<std::int64_t>(got));
    if (r < 0) {
      st = Status::read_failed;
      return true;
    }
    got += static_cast<std::size_t>(r);
    if (r != static_cast<std::ptrdiff_t>(want)) {
      st = Status::truncated;
      return true;
    }
  }
  // Where reading the record in order would have left the offset.
  if (!platform::seek_to(in, body_at + static_cast<std::int64_t>(clen))) {
    st = Status::read_failed;
    return true;
  }
  const std::uint64_t t0 = ElapsedTimer::now_ms();
  const DecodeResult result = decode_block({body, clen}, {plain, room}, ctx);
  busy_ms += ElapsedTimer::now_ms() - t0;
  if (result.status != DecodeStatus::ok) {
    st = Status::damaged;
    return true;
  }
  if (!write_all(out, plain, result.size)) {
    st = Status::write_failed;
    return true;
  }
  if (hash != nullptr) hash->update_in_pieces({plain, result.size});
  count_restored(totals, clen, result.size, busy_ms, opt);
  st = Status::ok;
  return true;
}

}  // namespace kardo
