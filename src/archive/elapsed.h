// Wall-clock readings in milliseconds and their display.
#pragma once

#include <cstdint>
#include <string>

namespace kardo {

// A reading of a monotonic wall clock, truncated to whole milliseconds; only
// differences of two readings mean anything.
struct ElapsedTimer {
  static std::uint64_t now_ms() noexcept;
};

// "1h 2mn 3.46s": hours and minutes only when non-zero, seconds always.
std::string format_elapsed(std::uint64_t ms);

}  // namespace kardo
