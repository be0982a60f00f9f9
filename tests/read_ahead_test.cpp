// A compressor fed the block after the one being filled as well (as a
// reader of a regular file feeds it) writes the archive of the bytes in
// order, and drops what it was given ahead when the input ends before that
// block begins.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <kardo/codec.h>

#include "archive/stream_compressor.h"
#include "test_support.h"

namespace kardo {
namespace {

using test::Bytes;

// The archive a StreamCompressor of `workers` writes when `feed` drives it,
// its header in place.
template <class Feed>
Bytes archive_of(unsigned workers, Feed feed) {
  Bytes out;
  StreamOptions opt;
  opt.workers = workers;
  {
    StreamCompressor c('0', opt, false, [&](const std::uint8_t* p, std::size_t n) {
      out.insert(out.end(), p, p + n);
      return true;
    });
    feed(c);
    std::array<std::uint8_t, HEADER_SIZE> marked{};
    EXPECT_EQ(c.finish(marked), Status::ok);
    std::copy(marked.begin(), marked.end(), out.begin());
  }
  return out;
}

Bytes in_order(const Bytes& data) {
  return archive_of(1, [&](StreamCompressor& c) { ASSERT_EQ(c.write(data), Status::ok); });
}

// Feeds data in pieces of `piece` bytes and, after every `every` of them, a
// piece of the bytes that follow the block being filled, as far as
// room_ahead() takes them.
void feed_ahead(StreamCompressor& c, const Bytes& data, std::size_t piece, std::size_t every) {
  std::size_t block_at = 0, ahead_n = 0, count = 0, taken_ahead = 0;
  for (;;) {
    const std::span<std::uint8_t> room = c.room();
    ASSERT_FALSE(room.empty());
    const std::size_t at = block_at + (BLOCK_SIZE - room.size());
    if (at >= data.size()) break;
    const std::size_t n = std::min({piece, room.size(), data.size() - at});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    ASSERT_EQ(c.commit(n), Status::ok);
    if (n == room.size()) {
      block_at += BLOCK_SIZE;
      ahead_n = 0;
    }
    if (++count % every != 0) continue;
    const std::span<std::uint8_t> ahead = c.room_ahead();
    const std::size_t from = block_at + BLOCK_SIZE + ahead_n;
    if (ahead.empty() || from >= data.size()) continue;
    const std::size_t k = std::min({piece, ahead.size(), data.size() - from});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), k, ahead.begin());
    ahead_n += k;
    taken_ahead += k;
    ASSERT_EQ(c.commit_ahead(k), Status::ok);
  }
  // Otherwise this would test the plain path.
  EXPECT_GT(taken_ahead, 0u);
}

TEST(ReadAhead, WritesTheArchiveOfTheBytesInOrder) {
  // Text, then noise, then a short run: blocks that code at different speeds.
  Bytes data = test::text_bytes(BLOCK_SIZE, 1);
  const Bytes noise = test::random_bytes(BLOCK_SIZE, 2);
  data.insert(data.end(), noise.begin(), noise.end());
  data.insert(data.end(), 1000, 'x');
  struct Case {
    const char* name;
    std::size_t size;
    unsigned workers;
    std::size_t piece;
    std::size_t every;
  };
  const Case cases[] = {
      {"a short third block, read ahead whole", data.size(), 2, 256 * 1024, 2},
      {"two whole blocks", 2 * BLOCK_SIZE, 3, 1 << 20, 1},
      {"a second block of one byte", BLOCK_SIZE + 1, 4, 65535, 1},
      {"large pieces, seldom ahead", data.size(), 3, 4 << 20, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes input(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k.size));
    const Bytes ahead =
        archive_of(k.workers, [&](StreamCompressor& c) { feed_ahead(c, input, k.piece, k.every); });
    EXPECT_TRUE(ahead == in_order(input));
  }
}

// The file shrank while it was read: the bytes read ahead are past its end.
TEST(ReadAhead, BytesAheadOfAnEndAreDropped) {
  const Bytes head = test::text_bytes(1 << 20, 3);
  const Bytes beyond = test::random_bytes(4 << 20, 4);
  const auto feed = [&](StreamCompressor& c) {
    const std::span<std::uint8_t> room = c.room();
    ASSERT_GE(room.size(), head.size());
    std::copy(head.begin(), head.end(), room.begin());
    ASSERT_EQ(c.commit(head.size()), Status::ok);
    const std::span<std::uint8_t> ahead = c.room_ahead();
    ASSERT_GE(ahead.size(), beyond.size());
    std::copy(beyond.begin(), beyond.end(), ahead.begin());
    ASSERT_EQ(c.commit_ahead(beyond.size()), Status::ok);
  };
  EXPECT_TRUE(archive_of(3, feed) == in_order(head));

  // Dropped without finish(): the coders of both blocks end (or the
  // workers would be joined while one waits for its input).
  StreamOptions opt;
  opt.workers = 3;
  StreamCompressor dropped('0', opt, false, [](const std::uint8_t*, std::size_t) { return true; });
  feed(dropped);
}

}  // namespace
}  // namespace kardo
