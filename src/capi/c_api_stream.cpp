// The C entry points for streams: the compressor and decompressor objects,
// and whole streams between two callbacks.
#include <kardo/kardo.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "archive/restore_engine.h"
#include "archive/stream_compressor.h"
#include "c_api_support.h"
#include "format/integrity.h"

using kardo::c_api::after_finish;
using kardo::c_api::guarded;
using kardo::c_api::status_of;

// Pairs the engine with a finished flag. The flag belongs to the C layer, which uses it to turn
// away calls made after finish before they reach the engine.
struct kardo_compressor {
  kardo_compressor(std::uint8_t level, const kardo::StreamOptions& opt, kardo::Sink sink)
      : c(level, opt, true, std::move(sink)) {}
  kardo::StreamCompressor c;
  bool finished = false;
};

struct kardo_decompressor {
  kardo_decompressor(const kardo::StreamOptions& opt, kardo::Sink sink) : d(opt, std::move(sink)) {}
  kardo::RestoreEngine d;
  bool finished = false;
};

namespace {

// A C write callback returns 0 for success, while a Sink returns true. The user pointer is copied,
// not what it refers to, so that must outlive the object holding the sink.
kardo::Sink sink_of(kardo_write_fn write, void* user) {
  return [write, user](const std::uint8_t* p, std::size_t n) { return write(user, p, n) == 0; };
}

// A source's answer: the count stored, or -1 for an error (also for a count
// larger than asked for, which no correct source gives).
std::ptrdiff_t checked_read(kardo_read_fn read, void* user, std::uint8_t* buf, std::size_t size) {
  // A count above size would make the later commit claim bytes that were never placed in the
  // buffer.
  const std::ptrdiff_t got = read(user, buf, size);
  return got < 0 || static_cast<std::size_t>(got) > size ? -1 : got;
}

}  // namespace

extern "C" {

kardo_compressor* kardo_compressor_create(const kardo_options* options, kardo_write_fn write, void* user) {
  if (write == nullptr) return nullptr;
  return guarded([&]() -> kardo_compressor* {
    std::uint8_t level = '0';
    const kardo::StreamOptions opt = kardo::c_api::stream_options(options, level);
    auto* c = new kardo_compressor(level, opt, sink_of(write, user));
    // The constructor reports failure through its status, so a compressor that cannot work is
    // deleted here. The caller sees null, just as for a missing write function.
    if (c->c.status() != kardo::Status::ok) {
      delete c;
      return nullptr;
    }
    return c;
  });
}

int kardo_compressor_write(kardo_compressor* c, const void* data, size_t size) {
  if (c == nullptr || (data == nullptr && size != 0)) return KARDO_ERROR_ARGUMENT;
  // Once finish has been called, no more data reaches the engine; after_finish turns its last
  // status into the answer.
  if (c->finished) return after_finish(c->c.status());
  return guarded([&]() -> int {
    return status_of(c->c.write({static_cast<const std::uint8_t*>(data), size}));
  });
}

int kardo_compressor_finish(kardo_compressor* c, unsigned char marked_header[16]) {
  if (c == nullptr) return KARDO_ERROR_ARGUMENT;
  if (c->finished) return after_finish(c->c.status());
  // Set before the work, not after it: a finish that fails, or leaves by an exception, must not
  // run a second time on a half-closed stream.
  c->finished = true;
  return guarded([&]() -> int {
    std::array<std::uint8_t, kardo::HEADER_SIZE> marked{};
    const kardo::Status st = c->c.finish(marked);
    // Filled in on success only, with the header meant to replace the first bytes of the output,
    // as compress_into does for archives in memory. Null suits a caller whose output cannot go
    // back.
    if (st == kardo::Status::ok && marked_header != nullptr)
      for (std::size_t i = 0; i < marked.size(); ++i) marked_header[i] = marked[i];
    return status_of(st);
  });
}

void kardo_compressor_free(kardo_compressor* c) { delete c; }

kardo_decompressor* kardo_decompressor_create(const kardo_options* options, kardo_write_fn write,
                                              void* user) {
  if (write == nullptr) return nullptr;
  return guarded([&]() -> kardo_decompressor* {
    // stream_options always delivers a level, but restoring has no use for it.
    std::uint8_t level = '0';
    const kardo::StreamOptions opt = kardo::c_api::stream_options(options, level);
    return new kardo_decompressor(opt, sink_of(write, user));
  });
}

int kardo_decompressor_write(kardo_decompressor* d, const void* data, size_t size) {
  if (d == nullptr || (data == nullptr && size != 0)) return KARDO_ERROR_ARGUMENT;
  if (d->finished) return after_finish(d->d.status());
  return guarded([&]() -> int {
    return status_of(d->d.write({static_cast<const std::uint8_t*>(data), size}));
  });
}

// One error code covers a null pointer, a finished object and an engine that refuses the skip. The
// check for finished comes first, so a closed engine is not asked.
int kardo_decompressor_skip_header(kardo_decompressor* d) {
  if (d == nullptr || d->finished || !d->d.skip_header()) return KARDO_ERROR_ARGUMENT;
  return KARDO_OK;
}

int kardo_decompressor_finish(kardo_decompressor* d) {
  if (d == nullptr) return KARDO_ERROR_ARGUMENT;
  if (d->finished) return after_finish(d->d.status());
  // Set first for the same reason as in kardo_compressor_finish.
  d->finished = true;
  return guarded([&]() -> int { return status_of(d->d.finish()); });
}

void kardo_decompressor_free(kardo_decompressor* d) { delete d; }

// Pulls from one callback and pushes to the other until the source returns 0. Each pass asks for
// room, reads into it and commits the count; the room must be fetched anew after every commit,
// since the free part has moved.
int kardo_compress_stream(kardo_read_fn read, void* read_user, kardo_write_fn write, void* write_user,
                          const kardo_options* options) {
  if (read == nullptr || write == nullptr) return KARDO_ERROR_ARGUMENT;
  return guarded([&]() -> int {
    std::uint8_t level = '0';
    const kardo::StreamOptions opt = kardo::c_api::stream_options(options, level);
    kardo::StreamCompressor c(level, opt, true, sink_of(write, write_user));
    for (;;) {
      // Straight into the block being filled.
      const std::span<std::uint8_t> room = c.room();
      // No room means the engine cannot go on, and its status says why.
      if (room.empty()) return status_of(c.status());
      // One read asks for at most HASH_PIECE bytes, even when the block has more room left.
      const std::ptrdiff_t got =
          checked_read(read, read_user, room.data(), std::min(room.size(), kardo::HASH_PIECE));
      if (got < 0) return KARDO_ERROR_READ;
      if (got == 0) break;
      if (c.commit(static_cast<std::size_t>(got)) != kardo::Status::ok) return status_of(c.status());
    }
    std::array<std::uint8_t, kardo::HEADER_SIZE> marked{};
    // The marked header is dropped, as this call has no parameter to hand it back through.
    return status_of(c.finish(marked));
  });
}

// The same loop as kardo_compress_stream, except that each read may fill all the room offered.
int kardo_uncompress_stream(kardo_read_fn read, void* read_user, kardo_write_fn write, void* write_user,
                            const kardo_options* options) {
  if (read == nullptr || write == nullptr) return KARDO_ERROR_ARGUMENT;
  return guarded([&]() -> int {
    std::uint8_t level = '0';
    const kardo::StreamOptions opt = kardo::c_api::stream_options(options, level);
    kardo::RestoreEngine d(opt, sink_of(write, write_user));
    for (;;) {
      // Straight into the record being read.
      const std::span<std::uint8_t> room = d.room();
      if (room.empty()) return status_of(d.status());
      const std::ptrdiff_t got = checked_read(read, read_user, room.data(), room.size());
      // A failing source ends the call without finish; what was already passed to write stays
      // written.
      if (got < 0) return KARDO_ERROR_READ;
      if (got == 0) break;
      if (d.commit(static_cast<std::size_t>(got)) != kardo::Status::ok) return status_of(d.status());
    }
    // A source that ends has not shown that the archive was complete, so the result is the one
    // finish gives.
    return status_of(d.finish());
  });
}

}  // extern "C"
