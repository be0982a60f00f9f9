// The C entry points for whole archives between descriptors: thin adapters
// over the stream drivers the kardo program runs.
#include <kardo/kardo.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "archive/default_workers.h"
#include "archive/file_io.h"
#include "archive/streams.h"
#include "c_api_support.h"

namespace {

// Whether the caller's struct, of the size it declared, reaches the field
// that ends at `end` (offsetof + sizeof).
bool covers(const kardo_options* o, std::size_t end) noexcept { return o != nullptr && o->size >= end; }

// The offset just past a field. A struct that ends inside the field does not count as having it.
#define KARDO_FIELD_END(f) (offsetof(kardo_options, f) + sizeof(kardo_options::f))

}  // namespace

namespace kardo::c_api {

// The public constant and the internal one are defined apart; changing just one of them stops the
// build.
static_assert(MAX_WORKERS == KARDO_MAX_WORKERS, "the header names the drivers' limit");

// Starts from the defaults of StreamOptions and overrides just the fields the caller's struct
// reaches. Null options reach none, so they give the defaults and level '0'.
StreamOptions stream_options(const kardo_options* o, std::uint8_t& level) {
  kardo::StreamOptions opt;
  level = '0';
  if (covers(o, KARDO_FIELD_END(workers))) opt.workers = o->workers;
  if (covers(o, KARDO_FIELD_END(strength))) opt.strength = strength_of_level(o->strength);
  if (covers(o, KARDO_FIELD_END(verify))) opt.verify = o->verify != 0;
  if (covers(o, KARDO_FIELD_END(level))) level = o->level;
  // Tested up to the end of progress_user, so the callback is never paired with a user pointer
  // read from beyond the struct.
  if (covers(o, KARDO_FIELD_END(progress_user)) && o->progress != nullptr) {
    // Copied out of the struct, because on_block may run after the caller's options are gone, as
    // with a compressor object that outlives its create call.
    const kardo_progress_fn fn = o->progress;
    void* const user = o->progress_user;
    opt.on_block = [fn, user](const kardo::Progress& p) {
      // Lives only during the call, so a callback must copy what it wants to keep.
      const kardo_progress c{p.in_bytes, p.out_bytes, p.busy_ms};
      fn(user, &c);
    };
  }
  return opt;
}

}  // namespace kardo::c_api

using kardo::c_api::guarded;
using kardo::c_api::status_of;
using kardo::c_api::stream_options;

extern "C" {

int kardo_compress_file(int in_fd, int out_fd, const kardo_options* options) {
  if (in_fd < 0 || out_fd < 0) return KARDO_ERROR_ARGUMENT;
  return guarded([&]() -> int {
    std::uint8_t level = '0';
    const kardo::StreamOptions opt = stream_options(options, level);
    kardo::Progress totals;
    return status_of(kardo::compress_archive(in_fd, out_fd, level, opt, totals));
  });
}

int kardo_uncompress_file(int in_fd, int out_fd, const kardo_options* options) {
  if (in_fd < 0 || out_fd < 0) return KARDO_ERROR_ARGUMENT;
  return guarded([&]() -> int {
    std::uint8_t level = '0';
    const kardo::StreamOptions opt = stream_options(options, level);
    kardo::ArchiveHeader header;
    // restore_archive needs the parsed header, so an input without a readable one ends here,
    // before out_fd is handed to it.
    const kardo::Status h = kardo::read_header(in_fd, header);
    if (h != kardo::Status::ok) return status_of(h);
    kardo::Progress totals;
    return status_of(kardo::restore_archive(in_fd, out_fd, header, opt, totals));
  });
}

}  // extern "C"
