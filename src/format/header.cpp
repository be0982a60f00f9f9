#include "header.h"

#include "le.h"

namespace kardo {

std::array<std::uint8_t, HEADER_SIZE> encode_header(const ArchiveHeader& h) noexcept {
  std::array<std::uint8_t, HEADER_SIZE> b{};
  put_le16(&b[0], h.magic);
  b[2] = h.level;
  b[3] = h.reserved3;
  put_le32(&b[4], h.reserved4);
  put_le32(&b[8], h.reserved8);
  put_le16(&b[12], h.version);
  put_le16(&b[14], h.reserved14);
  return b;
}

ArchiveHeader decode_header(std::span<const std::uint8_t, HEADER_SIZE> b) noexcept {
  ArchiveHeader h;
  h.magic = get_le16(&b[0]);
  h.level = b[2];
  h.reserved3 = b[3];
  h.reserved4 = get_le32(&b[4]);
  h.reserved8 = get_le32(&b[8]);
  h.version = get_le16(&b[12]);
  h.reserved14 = get_le16(&b[14]);
  return h;
}

}  // namespace kardo
