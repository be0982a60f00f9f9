// The content check an archive may carry in its header's reserved fields:
// a 64-bit XXH3 hash of the original content in bytes 4-11 (little-endian),
// present only when bytes 3, 14 and 15 hold the mark "X", "H", "3". Readers
// that ignore those bytes restore such archives as any other; archives of
// other writers (zeros or anything else there, without the mark) have no
// check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "header.h"

namespace kardo {

inline constexpr std::uint8_t CHECK_MARK_BYTE3 = 'X';
inline constexpr std::uint16_t CHECK_MARK_BYTES14 = 'H' | '3' << 8;  // bytes 14, 15

void set_content_check(ArchiveHeader& h, std::uint64_t hash) noexcept;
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

 private:
  // The system xxHash's XXH3_state_t, or the built-in Xxh3 (xxh3.h).
  void* state_ = nullptr;
};

}  // namespace kardo
