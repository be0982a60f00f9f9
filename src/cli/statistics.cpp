/*
 * Builds the progress and summary texts from byte counts and milliseconds, returning strings and
 * printing nothing itself. Progress texts end in a carriage return, so the next text written
 * starts over the same line.
 */
#include "statistics.h"

#include <cinttypes>
#include <cstdio>

#include "elapsed.h"

namespace kardo {
namespace {

// Shown sizes are always the whole number of kibibytes plus one.
std::uint64_t ko(std::uint64_t bytes) noexcept { return bytes / 1024 + 1; }

std::string size_line(std::uint64_t in_total, std::uint64_t out_total, const char* tail) {
  // Taken from the exact byte counts, not the rounded sizes shown beside it. Negative when the
  // output grew: 1000 bytes in and 1100 out give -10.00%.
  const double saved = (1.0 - static_cast<double>(out_total) / static_cast<double>(in_total)) * 100.0;
  char buf[160];
  std::snprintf(buf, sizeof buf, "Size : %" PRIu64 "ko -> %" PRIu64 "ko  (%.2f%%)%s", ko(in_total),
                ko(out_total), saved, tail);
  return buf;
}

std::string speed_line(const char* what, std::uint64_t bytes, std::uint64_t ms) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s speed : %.0fKo/s\n", what, speed_kos(bytes, ms));
  return buf;
}

}  // namespace

double speed_kos(std::uint64_t bytes, std::uint64_t ms) noexcept {
  // The last factor is 1/1024: 2,048,000 bytes in 500 ms are 4,096,000 bytes a second, so 4000.
  return static_cast<double>(bytes) / (static_cast<double>(ms) * 0.001) * 0.0009765625;
}

std::string compress_progress(std::uint64_t in_total, std::uint64_t out_total, std::uint64_t ms) {
  return size_line(in_total, out_total, "  ") + format_elapsed(ms) + "\r";
}

std::string compress_summary(std::uint64_t in_total, std::uint64_t out_total, std::uint64_t ms) {
  // The trailing spaces cover the time text of the last progress line.
  return size_line(in_total, out_total, "             \n") + "\nTime : " + format_elapsed(ms) + "\n" +
         speed_line("Encoding", in_total, ms);
}

std::string uncompress_progress(std::uint64_t out_total) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Status : %" PRIu64 "ko uncompressed\r", ko(out_total));
  return buf;
}

std::string uncompress_summary(std::uint64_t out_total, std::uint64_t ms) {
  // The first newline leaves the last progress line on screen, the second adds a blank line.
  return "\n\nTime : " + format_elapsed(ms) + "\n" + speed_line("Decoding", out_total, ms);
}

}  // namespace kardo
