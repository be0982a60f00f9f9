// The C entry points for whole archives: thin adapters over the stream
// drivers the kardo program runs.
#include <kardo/kardo.h>

#include <cstddef>
#include <new>

#include "platform/platform.h"

#include "streams.h"

namespace {

int status_of(kardo::Status s) noexcept {
  switch (s) {
    case kardo::Status::ok:
      return KARDO_OK;
    case kardo::Status::no_memory:
      return KARDO_ERROR_MEMORY;
    case kardo::Status::read_failed:
      return KARDO_ERROR_READ;
    case kardo::Status::write_failed:
      return KARDO_ERROR_WRITE;
    case kardo::Status::damaged:
      return KARDO_ERROR_DAMAGED;
    case kardo::Status::truncated:
      return KARDO_ERROR_TRUNCATED;
    case kardo::Status::not_archive:
      return KARDO_ERROR_NOT_ARCHIVE;
    case kardo::Status::bad_version:
      return KARDO_ERROR_VERSION;
  }
  return KARDO_ERROR_DAMAGED;
}

// The header goes in last, at the offset where the archive began: an
// output that cannot seek there, or whose writes all go to its end, would
// get an archive that no reader takes.
bool takes_header_last(int fd) noexcept {
  return !kardo::platform::writes_append(fd) && kardo::platform::tell(fd) >= 0;
}

// Whether the caller's struct, of the size it declared, reaches the field
// that ends at `end` (offsetof + sizeof).
bool covers(const kardo_options* o, std::size_t end) noexcept { return o != nullptr && o->size >= end; }

#define KARDO_FIELD_END(f) (offsetof(kardo_options, f) + sizeof(kardo_options::f))

// The options as the drivers take them; fields the caller's struct does not
// reach keep their defaults.
kardo::StreamOptions stream_options(const kardo_options* o, unsigned char& level) {
  kardo::StreamOptions opt;
  level = '0';
  if (covers(o, KARDO_FIELD_END(workers))) opt.workers = o->workers;
  if (covers(o, KARDO_FIELD_END(level))) level = o->level;
  if (covers(o, KARDO_FIELD_END(progress_user)) && o->progress != nullptr) {
    const kardo_progress_fn fn = o->progress;
    void* const user = o->progress_user;
    opt.on_block = [fn, user](const kardo::Progress& p) {
      const kardo_progress c{p.in_bytes, p.out_bytes, p.busy_ms};
      fn(user, &c);
    };
  }
  return opt;
}

}  // namespace

extern "C" {

int kardo_compress_file(int in_fd, int out_fd, const kardo_options* options) {
  if (in_fd < 0 || out_fd < 0 || !takes_header_last(out_fd)) return KARDO_ERROR_ARGUMENT;
  try {
    unsigned char level = '0';
    const kardo::StreamOptions opt = stream_options(options, level);
    kardo::Progress totals;
    return status_of(kardo::compress_archive(in_fd, out_fd, level, opt, totals));
  } catch (const std::bad_alloc&) {
    return KARDO_ERROR_MEMORY;
  }
}

int kardo_uncompress_file(int in_fd, int out_fd, const kardo_options* options) {
  if (in_fd < 0 || out_fd < 0) return KARDO_ERROR_ARGUMENT;
  try {
    unsigned char level = '0';
    const kardo::StreamOptions opt = stream_options(options, level);
    kardo::ArchiveHeader header;
    const kardo::Status h = kardo::read_header(in_fd, header);
    if (h != kardo::Status::ok) return status_of(h);
    kardo::Progress totals;
    return status_of(kardo::uncompress_archive(in_fd, out_fd, header, opt, totals));
  } catch (const std::bad_alloc&) {
    return KARDO_ERROR_MEMORY;
  }
}

}  // extern "C"
