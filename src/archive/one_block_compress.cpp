#include <kardo/codec.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "block_record.h"
#include "buffer.h"
#include "elapsed.h"
#include "file_io.h"
#include "le.h"
#include "one_block.h"
#include "workers.h"

namespace kardo {
namespace {

// As in one_block_restore.cpp: a small first piece so that encoding starts
// at once, then pieces that keep the hash in the cache.
constexpr std::size_t kFirstPiece = 64 * 1024;
constexpr std::size_t kPiece = HASH_PIECE;
constexpr auto kWriterNap = std::chrono::microseconds(200);

bool regular(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode); }

}  // namespace

bool compress_one_block(int in, int out, ContentHash& hash, const StreamOptions& opt, Progress& totals,
                        std::uint64_t& busy_ms, Status& st) {
  // The length goes before the body once it is known: not for an output
  // that is only ever written forwards.
  if (!opt.overlap_compress || workers_for(opt.workers) < 2 || opt.header_first) return false;
  struct stat in_st, out_st;
  const off_t in_at = ::lseek(in, 0, SEEK_CUR);
  const off_t record_at = ::lseek(out, 0, SEEK_CUR);
  if (in_at < 0 || record_at < 0 || !regular(in, in_st) || !regular(out, out_st) || in_st.st_size <= in_at ||
      static_cast<std::uint64_t>(in_st.st_size - in_at) > BLOCK_SIZE)
    return false;
  // Room for the whole block: a file that grows while it is read gets the
  // block a read of BLOCK_SIZE bytes would have given, and the rest in
  // further records.
  ByteBuffer plain(BLOCK_SIZE);
  ByteBuffer coded(max_compressed_size(BLOCK_SIZE));
  if (plain.empty() || coded.empty()) return false;

  InputFrontier frontier;
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> encoded{false};
  std::size_t clen = 0;
  std::uint64_t encode_ms = 0;
  std::thread encoder;
  try {
    encoder = std::thread([&] {
      const std::uint64_t t0 = ElapsedTimer::now_ms();
      clen = encode_block(plain.span(), coded.span(), frontier, &ready);
      encode_ms = ElapsedTimer::now_ms() - t0;
      encoded.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }

  // The body goes where it belongs as it is coded; the length before it
  // once it is known.
  const off_t body_at = record_at + static_cast<off_t>(RECORD_LENGTH_SIZE);
  std::size_t written = 0;
  bool write_failed = false;
  const auto write_ready = [&] {
    const std::size_t end = ready.load(std::memory_order_acquire);
    if (end <= written || write_failed) return false;
    if (!pwrite_all(out, coded.data() + written, end - written, body_at + static_cast<off_t>(written))) {
      write_failed = true;
      return false;
    }
    written = end;
    return true;
  };

  // Read the block, and between its pieces write what is coded.
  std::size_t n = 0;
  bool read_failed = false;
  while (n < BLOCK_SIZE) {
    const std::size_t piece = opt.read_piece != 0 ? opt.read_piece : n == 0 ? kFirstPiece : kPiece;
    const std::size_t want = std::min(piece, BLOCK_SIZE - n);
    const ssize_t r = read_full(in, plain.data() + n, want);
    if (r < 0) {
      read_failed = true;
      break;
    }
    hash.update({plain.data() + n, static_cast<std::size_t>(r)});
    n += static_cast<std::size_t>(r);
    if (static_cast<std::size_t>(r) < want) break;
    if (n < BLOCK_SIZE) frontier.advance(n);
    write_ready();
  }
  frontier.finish(n);
  for (;;) {
    const bool last = encoded.load(std::memory_order_acquire);
    if (write_ready()) continue;
    if (last || write_failed || read_failed) break;
    std::this_thread::sleep_for(kWriterNap);
  }
  encoder.join();
  busy_ms += encode_ms;
  if (read_failed) {
    st = Status::read_failed;
    return true;
  }
  if (n == 0) {  // the file was emptied meanwhile: no record
    st = ::lseek(out, record_at, SEEK_SET) == record_at ? Status::ok : Status::write_failed;
    return true;
  }
  std::uint8_t len[RECORD_LENGTH_SIZE];
  put_le32(len, static_cast<std::uint32_t>(clen));
  const off_t end_at = body_at + static_cast<off_t>(clen);
  if (write_failed || clen == 0 || !pwrite_all(out, len, sizeof len, record_at) ||
      ::lseek(out, end_at, SEEK_SET) != end_at) {
    st = Status::write_failed;
    return true;
  }
  totals.in_bytes += n;
  totals.out_bytes += RECORD_LENGTH_SIZE + clen;
  totals.busy_ms = busy_ms;
  if (opt.on_block) opt.on_block(totals);
  st = Status::ok;
  return true;
}

}  // namespace kardo
