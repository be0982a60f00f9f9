// The wall clock the drivers time their coding with.
#pragma once

#include <chrono>
#include <cstdint>

namespace kardo {

// A reading of a monotonic wall clock, truncated to whole milliseconds; only
// differences of two readings mean anything.
struct ElapsedTimer {
  static std::uint64_t now_ms() noexcept {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
};

}  // namespace kardo
