/*
 * Converts the header between struct and bytes at fixed offsets, so neither struct padding nor
 * host byte order reaches the archive. Encoding and decoding check nothing: any field values
 * survive a round trip. parse_header decodes first, then turns classify_header's finding into a
 * status.
 */
#include "header.h"

#include "common/byte_order.h"
#include "integrity.h"

namespace kardo {

std::array<std::uint8_t, HEADER_SIZE> encode_header(const ArchiveHeader& h) noexcept {
  std::array<std::uint8_t, HEADER_SIZE> b{};
  store_u16(&b[0], h.magic);
  b[2] = h.level;
  b[3] = h.reserved3;
  store_u32(&b[4], h.reserved4);
  store_u32(&b[8], h.reserved8);
  store_u16(&b[12], h.version);
  store_u16(&b[14], h.reserved14);
  return b;
}

ArchiveHeader decode_header(std::span<const std::uint8_t, HEADER_SIZE> b) noexcept {
  ArchiveHeader h;
  h.magic = load_u16(&b[0]);
  h.level = b[2];
  h.reserved3 = b[3];
  h.reserved4 = load_u32(&b[4]);
  h.reserved8 = load_u32(&b[8]);
  h.version = load_u16(&b[12]);
  h.reserved14 = load_u16(&b[14]);
  return h;
}

Status parse_header(std::span<const std::uint8_t, HEADER_SIZE> bytes, ArchiveHeader& h) noexcept {
  h = decode_header(bytes);
  switch (classify_header(h)) {
    case HeaderForm::not_archive:
      return Status::not_archive;
    case HeaderForm::bad_version:
      return Status::bad_version;
    // Plain, unchecked and checked headers all pass; h is filled in even on refusal.
    default:
      return Status::ok;
  }
}

}  // namespace kardo
