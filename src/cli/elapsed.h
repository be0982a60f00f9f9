// Wall-clock milliseconds as the console shows them.
#pragma once

#include <cstdint>
#include <string>

namespace kardo {

// "1h 2mn 3.46s": hours and minutes only when non-zero, seconds always.
std::string format_elapsed(std::uint64_t ms);

}  // namespace kardo
