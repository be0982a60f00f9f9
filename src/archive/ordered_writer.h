// Restored bytes go out in file order in whole units of 64 KiB, the last
// piece of a run aside: a reader of a pipe that needs whole records (tar's
// 512-byte blocks) never gets a piece cut at an odd place, and each write
// into a file's cache fills whole pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "buffer.h"

namespace kardo {

class OrderedWriter {
 public:
  static constexpr std::size_t UNIT = std::size_t{64} << 10;

  // valid() is false when the unit's room cannot be had.
  explicit OrderedWriter(int fd) noexcept : fd_(fd), held_(UNIT) {}
  bool valid() const noexcept { return !held_.empty(); }

  // Takes all of data: writes the whole units there are now (what was held
  // back first), in calls of at most a few MiB, and holds back the rest.
  // False when a write failed.
  bool write(std::span<const std::uint8_t> data) noexcept;
  // Writes what is held back.
  bool flush() noexcept;

 private:
  bool put(const std::uint8_t* p, std::size_t n) noexcept;

  int fd_;
  ByteBuffer held_;
  std::size_t held_n_ = 0;
};

}  // namespace kardo
