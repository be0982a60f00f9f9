// The verify option's comparison: a record passes only when it restores to
// exactly its block.
#include <gtest/gtest.h>

#include "archive/verify.h"
#include "test_support.h"

namespace kardo {
namespace {

using test::Bytes;

TEST(Verify, PassesOnlyTheBlockItself) {
  const Bytes block = test::text_bytes(100000, 3);
  const Bytes coded = encode_block(block, STRONGEST);
  ASSERT_FALSE(coded.empty());
  DecodeContext ctx{nullptr};
  ByteBuffer scratch;
  EXPECT_TRUE(restores_to(coded, block, ctx, scratch));
  Bytes changed = block;
  changed[77777] ^= 1;
  Bytes shorter(block.begin(), block.end() - 1);
  Bytes longer = block;
  longer.push_back(0);
  Bytes cut(coded.begin(), coded.end() - 1);
  for (const auto& [name, coded_form, original] :
       {std::tuple{"a byte changed", coded, changed}, std::tuple{"one byte shorter", coded, shorter},
        std::tuple{"one byte longer", coded, longer}, std::tuple{"record cut", cut, block}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(restores_to(coded_form, original, ctx, scratch));
  }
  // The area and table, once taken, serve the next block.
  EXPECT_TRUE(restores_to(coded, block, ctx, scratch));
}

}  // namespace
}  // namespace kardo
