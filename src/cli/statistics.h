// The progress and summary lines of both stream drivers.
#pragma once

#include <cstdint>
#include <string>

namespace kardo {

// Kibibytes per second of codec time; non-finite when ms is 0.
double speed_kos(std::uint64_t bytes, std::uint64_t ms) noexcept;

// "Size : ..." ending in "\r", rewritten after every compressed block.
std::string compress_progress(std::uint64_t in_total, std::uint64_t out_total, std::uint64_t ms);
// Everything printed once the last block is written.
std::string compress_summary(std::uint64_t in_total, std::uint64_t out_total, std::uint64_t ms);

std::string uncompress_progress(std::uint64_t out_total);
std::string uncompress_summary(std::uint64_t out_total, std::uint64_t ms);

}  // namespace kardo
