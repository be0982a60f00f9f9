// The areas and coder tables of a one-record run (a small file), kept for
// the next such run on the same thread: a run of many small files then
// touches its memory once, instead of taking fresh pages for every file as
// the allocator's heap happens to lie.
#pragma once

#include <kardo/codec.h>

#include <cstddef>
#include <cstdint>

#include "buffer.h"

namespace kardo {

struct RecordAreas {
  ByteBuffer input;   // compress: the file; restore: the archive's record
  ByteBuffer output;  // compress: the record; restore: the restored bytes
  EncodeContext encode{nullptr};
  DecodeContext decode{nullptr};
};

// At least `size` bytes in `area` (kept when it is large enough); null when
// the memory cannot be had.
inline std::uint8_t* area_of(ByteBuffer& area, std::size_t size, bool huge_pages = true) noexcept {
  if (area.size() < size || area.empty()) area = ByteBuffer(size, huge_pages);
  return area.data();
}

}  // namespace kardo
