// What the C entry points share: statuses and options as the archive layer
// takes them.
#pragma once

#include <kardo/kardo.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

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

// What a stream's write or finish returns once it is finished: a misuse,
// unless the stream had failed, whose status it repeats.
inline int after_finish(Status s) noexcept { return s == Status::ok ? KARDO_ERROR_ARGUMENT : status_of(s); }

// Runs an entry point's body so that no exception crosses into C: the layers
// below throw only std::bad_alloc (a buffer, a callback or a thread's state
// that cannot be had), which becomes KARDO_ERROR_MEMORY, or no object for an
// entry point that returns one.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    if constexpr (std::is_pointer_v<decltype(body())>)
      return nullptr;
    else
      return KARDO_ERROR_MEMORY;
  }
}

// The options as the drivers take them; fields the caller's struct does not
// reach (a program built against an older header) keep their defaults.
StreamOptions stream_options(const kardo_options* o, std::uint8_t& level);

}  // namespace kardo::c_api
