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

// Wall-clock milliseconds during which at least one block was being coded:
// for a single worker, the sum of the codec calls. Its owner serializes the
// calls.
class BusyClock {
 public:
  void start() {
    if (active_++ == 0) since_ = ElapsedTimer::now_ms();
  }
  void stop() {
    if (--active_ == 0) total_ += ElapsedTimer::now_ms() - since_;
  }
  std::uint64_t total() const { return total_ + (active_ > 0 ? ElapsedTimer::now_ms() - since_ : 0); }

 private:
  unsigned active_ = 0;
  std::uint64_t since_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace kardo
