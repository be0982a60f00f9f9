// The C API of <kardo/kardo.h>, linked through the shared library: block
// round trips, the status of every class of damaged block, argument checks,
// and options that a program built against a shorter struct hands in.
#include <kardo/kardo.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "test_support.h"

namespace {

using kardo::test::Bytes;

TEST(CApiBlocks, RoundTripAndBound) {
  for (const Bytes& data : {kardo::test::text_bytes(100000, 1), kardo::test::random_bytes(5000, 2),
                            Bytes{'x'}}) {
    Bytes packed(kardo_compress_bound(data.size()));
    const size_t n = kardo_encode_block(data.data(), data.size(), packed.data(), packed.size());
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, packed.size());
    Bytes out(data.size());
    size_t decoded = 0;
    ASSERT_EQ(kardo_decode_block(packed.data(), n, out.data(), out.size(), &decoded), KARDO_OK);
    EXPECT_EQ(decoded, data.size());
    EXPECT_EQ(out, data);
  }
  EXPECT_EQ(kardo_compress_bound(0), 1u);
  EXPECT_EQ(kardo_compress_bound(255), 257u);
  EXPECT_EQ(kardo_compress_bound(SIZE_MAX), 0u);  // would overflow
}

TEST(CApiBlocks, RefusedArgumentsAndDamagedBlocks) {
  Bytes data(1000, 'a');
  Bytes small(10);
  EXPECT_EQ(kardo_encode_block(data.data(), data.size(), small.data(), small.size()), 0u);
  EXPECT_EQ(kardo_encode_block(data.data(), 0, small.data(), small.size()), 0u);
  EXPECT_EQ(kardo_encode_block(nullptr, 10, small.data(), small.size()), 0u);
  EXPECT_EQ(kardo_encode_block(data.data(), KARDO_BLOCK_SIZE + 1ull, nullptr, SIZE_MAX), 0u);

  struct Case {
    const char* name;
    Bytes block;
    size_t capacity;
    int status;
  } cases[] = {
      {"literal run cut short", {0x05, 'a', 'b'}, 100, KARDO_ERROR_TRUNCATED},
      {"table index missing its second byte", {0x04, 'a', 'b', 'c', 'd', 0x57}, 100,
       KARDO_ERROR_TRUNCATED},
      {"match before position 4", {0x02, 'a', 'b', 0x00, 0x00, 0x00}, 100, KARDO_ERROR_DAMAGED},
      {"more than the output holds", {0x04, 'a', 'b', 'c', 'd', 0x57, 0x24, 0x08}, 15,
       KARDO_ERROR_OUTPUT_TOO_SMALL},
      {"exact fit", {0x04, 'a', 'b', 'c', 'd', 0x57, 0x24, 0x08}, 16, KARDO_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.capacity);
    size_t decoded = 12345;
    EXPECT_EQ(kardo_decode_block(c.block.data(), c.block.size(), out.data(), out.size(), &decoded),
              c.status);
    EXPECT_EQ(decoded, c.status == KARDO_OK ? 16u : 12345u);
  }
  size_t decoded = 1;
  EXPECT_EQ(kardo_decode_block(nullptr, 0, nullptr, 0, &decoded), KARDO_OK);
  EXPECT_EQ(decoded, 0u);
  EXPECT_EQ(kardo_decode_block(nullptr, 4, small.data(), small.size(), nullptr), KARDO_ERROR_ARGUMENT);
  EXPECT_EQ(kardo_decode_block(data.data(), 4, nullptr, 10, nullptr), KARDO_ERROR_ARGUMENT);
}

TEST(CApi, StatusStringsAndVersion) {
  std::set<std::string> seen;
  for (int s = KARDO_OK; s >= KARDO_ERROR_OUTPUT_TOO_SMALL; --s) seen.insert(kardo_status_string(s));
  EXPECT_EQ(seen.size(), 10u) << "every status has its own text";
  EXPECT_STREQ(kardo_status_string(-1000), "unknown status");
  EXPECT_STREQ(kardo_status_string(1), "unknown status");
  EXPECT_STREQ(kardo_version_string(), KARDO_VERSION_STRING);
}

TEST(CApi, OptionsInitWritesOnlyTheGivenSize) {
  // A program built against an older header hands in a shorter struct.
  unsigned char raw[sizeof(kardo_options) + 8];
  std::memset(raw, 0xAB, sizeof raw);
  const size_t older = offsetof(kardo_options, level) + 1;
  kardo_options_init(reinterpret_cast<kardo_options*>(raw), older);
  for (size_t i = older; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0xAB) << "byte " << i;

  kardo_options o;
  std::memset(&o, 0xAB, sizeof o);
  kardo_options_init(&o, sizeof o);
  EXPECT_EQ(o.size, sizeof o);
  EXPECT_EQ(o.workers, 0u);
  EXPECT_EQ(o.level, '0');
  EXPECT_EQ(o.progress, nullptr);
  EXPECT_EQ(o.progress_user, nullptr);
}

}  // namespace
