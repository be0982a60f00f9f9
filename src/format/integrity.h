// The content check an archive may carry in its header's reserved fields:
// a 64-bit XXH3 hash of the original content in bytes 4-11 (little-endian),
// marked by "X" in byte 3 and "H", "3" in bytes 14-15. Readers that ignore
// those bytes restore such archives as any other; archives of other writers
// (zeros in bytes 4-11) have no check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "header.h"

namespace kardo {

inline constexpr std::uint8_t CHECK_MARK_BYTE3 = 'X';
inline constexpr std::uint16_t CHECK_MARK_BYTES14 = 'H' | '3' << 8;  // bytes 14, 15

void set_content_check(ArchiveHeader& h, std::uint64_t hash) noexcept;
// The 16 bytes of a header for `level` whose content hashes to `hash`.
std::array<std::uint8_t, HEADER_SIZE> encode_checked_header(std::uint8_t level, std::uint64_t hash) noexcept;

// What a header's 16 bytes say about the archive they begin.
enum class HeaderForm {
  not_archive,  // another magic
  bad_version,  // a version other than 0
  plain,        // no check, as kardo writes it: byte 3 zero, bytes 4-11 zero
  unchecked,    // no check, other bytes in 3-11 (another writer's choice)
  checked,      // a content check in bytes 4-11
};

// One part of the mark (byte 3, or bytes 14-15) is enough to read the
// check, so that one damaged byte cannot turn it off; bytes 4-11 all zero
// mean no check whatever the mark says, as writers that leave the reserved
// fields zero would not have their archives refused.
HeaderForm classify_header(const ArchiveHeader& h) noexcept;
bool has_content_check(const ArchiveHeader& h) noexcept;
std::uint64_t content_check(const ArchiveHeader& h) noexcept;

// Pieces of this size are hashed right after they are read or written,
// while they are still in the core's cache.
inline constexpr std::size_t HASH_PIECE = 256 * 1024;

// XXH3-64 over bytes fed in order.
class ContentHash {
 public:
  ContentHash() noexcept;
  ~ContentHash();
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;

  bool valid() const noexcept { return state_ != nullptr; }  // false: no memory
  void update(std::span<const std::uint8_t> bytes) noexcept;
  std::uint64_t digest() const noexcept;
  // Any number of bytes, HASH_PIECE at a time.
  void update_in_pieces(std::span<const std::uint8_t> bytes) noexcept;

 private:
  // The system xxHash's XXH3_state_t, or the built-in Xxh3 (xxh3.h).
  void* state_ = nullptr;
};

}  // namespace kardo
