// What the C entry points share: statuses and options as the archive layer
// takes them.
#pragma once

#include <kardo/kardo.h>

#include <cstddef>
#include <cstdint>

#include "archive/streams.h"
#include "format/status.h"

namespace kardo::c_api {

inline int status_of(Status s) noexcept {
  switch (s) {
    case Status::ok:
      return KARDO_OK;
    case Status::no_memory:
      return KARDO_ERROR_MEMORY;
    case Status::read_failed:
      return KARDO_ERROR_READ;
    case Status::write_failed:
      return KARDO_ERROR_WRITE;
    case Status::damaged:
      return KARDO_ERROR_DAMAGED;
    case Status::truncated:
      return KARDO_ERROR_TRUNCATED;
    case Status::not_archive:
      return KARDO_ERROR_NOT_ARCHIVE;
    case Status::bad_version:
      return KARDO_ERROR_VERSION;
    case Status::verify_failed:
      return KARDO_ERROR_VERIFY;
  }
  return KARDO_ERROR_DAMAGED;
}

// The options as the drivers take them; fields the caller's struct does not
// reach (a program built against an older header) keep their defaults.
StreamOptions stream_options(const kardo_options* o, std::uint8_t& level);

}  // namespace kardo::c_api
