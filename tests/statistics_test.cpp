// The duration display and the statistics lines of both drivers.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/elapsed.h"
#include "cli/statistics.h"

namespace kardo {
namespace {

// Minutes and hours show only when nonzero: 3723456 ms gives 1h, then 2mn from the remaining
// 123456, then 3456 ms as 3.46s.
TEST(PrintElapsed, Formats) {
  const struct {
    std::uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "0.00s"},
      {1234, "1.23s"},
      {61000, "1mn 1.00s"},
      {3600000, "1h 0.00s"},
      {3723456, "1h 2mn 3.46s"},
      // Exact halves that only the single-precision factor rounds up.
      {15, "0.02s"},
      {125, "0.13s"},
      // Rounded seconds are not carried into the minutes.
      {59999, "60.00s"},
      {119999, "1mn 60.00s"},
      // Hours past what 32 bits of milliseconds hold.
      {std::uint64_t{5000} * 3600000 + 1500, "5000h 1.50s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.ms), c.text) << c.ms;
}

TEST(Statistics, CompressLines) {
  // Sizes are whole KiB plus one (40016 / 1024 = 39.08 shows 40ko); the percentage is the share
  // saved, 1 - 40016 / 100000.
  EXPECT_EQ(compress_progress(100000, 40016, 1234), "Size : 98ko -> 40ko  (59.98%)  1.23s\r");
  // Exact multiples go up too, 10240 to 10241, but the speed does not: 10240 KiB / 0.5 s = 20480.
  // The blanks cover the time a progress line left before its \r.
  EXPECT_EQ(compress_summary(10485760, 4000000, 500),
            "Size : 10241ko -> 3907ko  (61.85%)             \n"
            "\nTime : 0.50s\nEncoding speed : 20480Ko/s\n");
}

TEST(Statistics, LargeTotalsDoNotWrap) {
  // Past 32 bits: a wrapped total would be 1 GiB and show 1048577ko.
  const std::uint64_t five_gib = std::uint64_t{5} << 30;
  EXPECT_EQ(compress_progress(five_gib, five_gib / 2, 0), "Size : 5242881ko -> 2621441ko  (50.00%)  0.00s\r");
  EXPECT_EQ(uncompress_progress(five_gib), "Status : 5242881ko uncompressed\r");
}

TEST(Statistics, EmptyInputAndZeroTimeAreNotFinite) {
  EXPECT_FALSE(std::isfinite(speed_kos(0, 0)));
  EXPECT_FALSE(std::isfinite(speed_kos(1000, 0)));
  const std::string s = compress_summary(0, 16, 0);
  // The saving is 1 - 16 / 0, hence -inf.
  EXPECT_EQ(s.rfind("Size : 1ko -> 1ko  (-inf%)", 0), 0u) << s;
  EXPECT_NE(s.find("\nTime : 0.00s\nEncoding speed : "), std::string::npos);
  // The speed is 0 / 0; searching from "nan" also accepts a printed minus sign.
  EXPECT_NE(s.find("nanKo/s\n"), std::string::npos) << s;
}

TEST(Statistics, UncompressLines) {
  EXPECT_EQ(uncompress_progress(32768), "Status : 33ko uncompressed\r");
  EXPECT_EQ(uncompress_summary(10485760, 500), "\n\nTime : 0.50s\nDecoding speed : 20480Ko/s\n");
}

}  // namespace
}  // namespace kardo
