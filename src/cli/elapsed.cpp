#include "elapsed.h"

#include <cinttypes>
#include <cstdio>

namespace kardo {

std::string format_elapsed(std::uint64_t ms) {
  const std::uint64_t hours = ms / 3600000;
  std::uint64_t rest = ms - hours * 3600000;
  const std::uint64_t minutes = rest / 60000;
  rest -= minutes * 60000;
  std::string s;
  char buf[64];
  if (hours != 0) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 "h ", hours);
    s += buf;
  }
  if (minutes != 0) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 "mn ", minutes);
    s += buf;
  }
  // The factor is deliberately the float 0.001 widened to double: it lifts
  // exact halves such as 0.015 above the rounding point.
  constexpr double kMsToSeconds = static_cast<double>(0.001f);
  std::snprintf(buf, sizeof buf, "%2.2fs", static_cast<double>(rest) * kMsToSeconds);
  s += buf;
  return s;
}

}  // namespace kardo
