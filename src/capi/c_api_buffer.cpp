// The C entry points for whole archives in memory, over the stream objects.
#include <kardo/codec.h>
#include <kardo/kardo.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "archive/restore_engine.h"
#include "archive/stream_compressor.h"
#include "c_api_support.h"
#include "common/byte_order.h"
#include "format/block_record.h"
#include "format/header.h"
#include "format/members.h"

using kardo::c_api::guarded;
using kardo::c_api::status_of;

namespace {

// Appends to dst up to its capacity; past that, notes that it was too small.
struct Fill {
  std::uint8_t* dst;
  std::size_t capacity;
  std::size_t used = 0;
  bool too_small = false;

  bool put(const std::uint8_t* p, std::size_t n) {
    if (n > capacity - used) {
      too_small = true;
      return false;
    }
    if (n != 0) std::memcpy(dst + used, p, n);
    used += n;
    return true;
  }
};

int result(kardo::Status st, const Fill& f, size_t* written) {
  if (f.too_small) return KARDO_ERROR_OUTPUT_TOO_SMALL;
  if (st == kardo::Status::ok && written != nullptr) *written = f.used;
  return status_of(st);
}

using Bytes = std::span<const std::uint8_t>;

kardo::Status compress_into(Bytes in, std::uint8_t level, const kardo::StreamOptions& opt, Fill& f) {
  kardo::StreamCompressor c(level, opt, false,
                            [&f](const std::uint8_t* p, std::size_t n) { return f.put(p, n); });
  kardo::Status st = c.write(in);
  std::array<std::uint8_t, kardo::HEADER_SIZE> marked{};
  if (st == kardo::Status::ok) st = c.finish(marked);
  // The header's place is the first thing written.
  if (st == kardo::Status::ok) std::memcpy(f.dst, marked.data(), marked.size());
  return st;
}

kardo::Status restore_into(Bytes in, std::uint8_t, const kardo::StreamOptions& opt, Fill& f) {
  kardo::RestoreEngine d(opt, [&f](const std::uint8_t* p, std::size_t n) { return f.put(p, n); });
  kardo::Status st = d.write(in);
  if (st == kardo::Status::ok) st = d.finish();
  return st;
}

// What both buffer calls share: the arguments checked, the options read,
// and `code` run from src into dst's capacity.
int into_buffer(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* written,
                const kardo_options* options,
                kardo::Status (*code)(Bytes, std::uint8_t, const kardo::StreamOptions&, Fill&)) {
  if ((src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0)) return KARDO_ERROR_ARGUMENT;
  return guarded([&]() -> int {
    std::uint8_t level = '0';
    const kardo::StreamOptions opt = kardo::c_api::stream_options(options, level);
    Fill f{static_cast<std::uint8_t*>(dst), dst_capacity};
    const kardo::Status st = code(Bytes(static_cast<const std::uint8_t*>(src), src_size), level, opt, f);
    return result(st, f, written);
  });
}

}  // namespace

extern "C" {

size_t kardo_compress_buffer_bound(size_t src_size) {
  // Every block at its worst (all literals) and a length each: the floors
  // of the blocks' n / 255 add up to at most that of the whole.
  const size_t blocks = src_size / KARDO_BLOCK_SIZE + (src_size % KARDO_BLOCK_SIZE != 0);
  const size_t extra = kardo::HEADER_SIZE + src_size / 255 + blocks * (1 + kardo::RECORD_LENGTH_SIZE);
  return src_size > SIZE_MAX - extra ? 0 : src_size + extra;
}

int kardo_compress_buffer(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* written,
                          const kardo_options* options) {
  return into_buffer(src, src_size, dst, dst_capacity, written, options, compress_into);
}

size_t kardo_uncompressed_bound(const void* src, size_t src_size) {
  if (src == nullptr || src_size < kardo::HEADER_SIZE) return 0;
  const auto* p = static_cast<const std::uint8_t*>(src);
  kardo::ArchiveHeader h;
  if (kardo::parse_header(std::span<const std::uint8_t, kardo::HEADER_SIZE>(p, kardo::HEADER_SIZE), h) !=
      kardo::Status::ok)
    return 0;
  size_t total = 0;
  for (size_t at = kardo::HEADER_SIZE; at < src_size;) {
    if (src_size - at < kardo::RECORD_LENGTH_SIZE) return 0;
    if (kardo::may_start_member(p + at)) {
      if (src_size - at < kardo::HEADER_SIZE) return 0;
      if (kardo::starts_member(
              std::span<const std::uint8_t, kardo::HEADER_SIZE>(p + at, kardo::HEADER_SIZE))) {
        at += kardo::HEADER_SIZE;
        continue;
      }
    }
    const size_t clen = kardo::load_u32(p + at);
    at += kardo::RECORD_LENGTH_SIZE;
    if (clen > kardo::MAX_RECORD_SIZE || clen > src_size - at) return 0;
    at += clen;
    const size_t most = kardo::max_decoded_size(clen);
    // Only a 32-bit host can count past its size_t; it cannot hold more.
    total = most > SIZE_MAX - total ? SIZE_MAX : total + most;
  }
  return total;
}

int kardo_uncompress_buffer(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* written,
                            const kardo_options* options) {
  return into_buffer(src, src_size, dst, dst_capacity, written, options, restore_into);
}

}  // extern "C"
