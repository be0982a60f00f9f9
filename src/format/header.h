// The 16-byte archive header. Fields are encoded little-endian, byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "status.h"

namespace kardo {

inline constexpr std::size_t HEADER_SIZE = 16;
inline constexpr std::uint16_t ARCHIVE_MAGIC = 0xCCD2;

struct ArchiveHeader {
  std::uint16_t magic = ARCHIVE_MAGIC;
  std::uint8_t level = '0';
  std::uint8_t reserved3 = 0;
  std::uint32_t reserved4 = 0;
  std::uint32_t reserved8 = 0;
  std::uint16_t version = 0;
  std::uint16_t reserved14 = 0;
};

std::array<std::uint8_t, HEADER_SIZE> encode_header(const ArchiveHeader& h) noexcept;
ArchiveHeader decode_header(std::span<const std::uint8_t, HEADER_SIZE> b) noexcept;

// Decodes a header's bytes and checks them: not_archive for the wrong
// magic, bad_version when the version is not 0.
Status parse_header(std::span<const std::uint8_t, HEADER_SIZE> bytes, ArchiveHeader& h) noexcept;

}  // namespace kardo
