// The C API of <kardo/kardo.h>, linked through the shared library: block
// round trips, the status of every class of damaged block, argument checks,
// and options that a program built against a shorter struct hands in.
#include <kardo/kardo.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "archive/file_io.h"
#include "test_support.h"

namespace {

using kardo::test::Bytes;

// The three inputs cover data with repeats, data with none worth coding and the smallest block.
// Each output area has exactly the original size, so decoding must not ask for spare room.
TEST(CApiBlocks, RoundTripAndBound) {
  for (const Bytes& data :
       {kardo::test::text_bytes(100000, 1), kardo::test::random_bytes(5000, 2), Bytes{'x'}}) {
    Bytes packed(kardo_compress_bound(data.size()));
    const size_t n = kardo_encode_block(data.data(), data.size(), packed.data(), packed.size());
    // A return of 0 is how the encoder reports failure, so it must be ruled out before n serves as
    // a length.
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, packed.size());
    Bytes out(data.size());
    size_t decoded = 0;
    ASSERT_EQ(kardo_decode_block(packed.data(), n, out.data(), out.size(), &decoded), KARDO_OK);
    EXPECT_EQ(decoded, data.size());
    EXPECT_EQ(out, data);
  }
  EXPECT_EQ(kardo_compress_bound(0), 1u);
  // Both small values fit n + n/255 + 1: for 255 that is 255 + 1 + 1 = 257, and for 0 it is 1, so
  // even an empty input has a nonzero bound. That leaves 0 free to mean overflow.
  EXPECT_EQ(kardo_compress_bound(255), 257u);
  EXPECT_EQ(kardo_compress_bound(SIZE_MAX), 0u);  // would overflow
}

TEST(CApiBlocks, RefusedArgumentsAndDamagedBlocks) {
  Bytes data(1000, 'a');
  Bytes small(10);
  EXPECT_EQ(kardo_encode_block(data.data(), data.size(), small.data(), small.size()), 0u);
  EXPECT_EQ(kardo_encode_block(data.data(), 0, small.data(), small.size()), 0u);
  EXPECT_EQ(kardo_encode_block(nullptr, 10, small.data(), small.size()), 0u);
  // Here data holds only 1000 bytes and the output pointer is null, so the length has to be
  // refused before either buffer is touched.
  EXPECT_EQ(kardo_encode_block(data.data(), KARDO_BLOCK_SIZE + 1ull, nullptr, SIZE_MAX), 0u);

  // Each block is written by hand. In the last two, 0x04 announces four literals, 0x57 0x24 is the
  // two-byte table index, and 0x08 gives a match of 8 + 4 = 12 bytes, as 4 is the shortest match.
  // The result is 4 + 12 = 16 bytes, one too many for a capacity of 15. In the first, 0x05
  // announces five literals and two follow.
  struct Case {
    const char* name;
    Bytes block;
    size_t capacity;
    int status;
  } cases[] = {
      {"literal run cut short", {0x05, 'a', 'b'}, 100, KARDO_ERROR_TRUNCATED},
      {"table index missing its second byte", {0x04, 'a', 'b', 'c', 'd', 0x57}, 100, KARDO_ERROR_TRUNCATED},
      {"match before position 4", {0x02, 'a', 'b', 0x00, 0x00, 0x00}, 100, KARDO_ERROR_DAMAGED},
      {"more than the output holds",
       {0x04, 'a', 'b', 'c', 'd', 0x57, 0x24, 0x08},
       15,
       KARDO_ERROR_OUTPUT_TOO_SMALL},
      {"exact fit", {0x04, 'a', 'b', 'c', 'd', 0x57, 0x24, 0x08}, 16, KARDO_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.capacity);
    // An arbitrary marker that no case decodes to, which shows whether a failed call wrote to the
    // count.
    size_t decoded = 12345;
    EXPECT_EQ(kardo_decode_block(c.block.data(), c.block.size(), out.data(), out.size(), &decoded), c.status);
    EXPECT_EQ(decoded, c.status == KARDO_OK ? 16u : 12345u);
  }
  size_t decoded = 1;
  // Null pointers are accepted when their sizes are 0, and an empty block decodes to nothing. The
  // two calls further down pair null with a nonzero size, which is an argument error.
  EXPECT_EQ(kardo_decode_block(nullptr, 0, nullptr, 0, &decoded), KARDO_OK);
  EXPECT_EQ(decoded, 0u);
  EXPECT_EQ(kardo_decode_block(nullptr, 4, small.data(), small.size(), nullptr), KARDO_ERROR_ARGUMENT);
  EXPECT_EQ(kardo_decode_block(data.data(), 4, nullptr, 10, nullptr), KARDO_ERROR_ARGUMENT);
}

TEST(CApi, StatusStringsAndVersion) {
  std::set<std::string> seen;
  // Status codes run downward without gaps. The set merges equal texts, so a count of 11 proves
  // them distinct; a new code beyond the last one needs both the loop's end and the count changed.
  for (int s = KARDO_OK; s >= KARDO_ERROR_VERIFY; --s) seen.insert(kardo_status_string(s));
  EXPECT_EQ(seen.size(), 11u) << "every status has its own text";
  EXPECT_STREQ(kardo_status_string(-1000), "unknown status");
  EXPECT_STREQ(kardo_status_string(1), "unknown status");
  EXPECT_STREQ(kardo_version_string(), KARDO_VERSION_STRING);
}

TEST(CApi, OptionsInitWritesOnlyTheGivenSize) {
  // A program built against an older header hands in a shorter struct.
  unsigned char raw[sizeof(kardo_options) + 8];
  std::memset(raw, 0xAB, sizeof raw);
  // The pretended struct ends right after the first byte of level. The check below runs from there
  // to 8 bytes past the real struct, so an init that ignores the given size is caught.
  const size_t older = offsetof(kardo_options, level) + 1;
  kardo_options_init(reinterpret_cast<kardo_options*>(raw), older);
  for (size_t i = older; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0xAB) << "byte " << i;

  kardo_options o;
  // Filling with a nonzero pattern first means that the zero and null defaults can only come from
  // the init call.
  std::memset(&o, 0xAB, sizeof o);
  kardo_options_init(&o, sizeof o);
  EXPECT_EQ(o.size, sizeof o);
  EXPECT_EQ(o.workers, 0u);
  EXPECT_EQ(o.level, '0');
  EXPECT_EQ(o.progress, nullptr);
  EXPECT_EQ(o.progress_user, nullptr);
}

}  // namespace

namespace {

// An open descriptor on a fresh file holding data, positioned at its start.
int file_with(const kardo::test::TempDir& dir, const std::string& name, const Bytes& data) {
  kardo::test::write_file(dir / name, data);
  // Opened for reading and writing because archives are written and then read back through the
  // same descriptor. The caller closes it.
  return ::open((dir / name).c_str(), O_RDWR);
}

// Rewinds before reading and leaves the descriptor at the end of the file, so a caller that passes
// it on to the library must seek back to the start first.
Bytes contents(int fd) {
  Bytes out;
  unsigned char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

// The archive kardo_compress_file writes of data, with default options.
Bytes archive_of(const kardo::test::TempDir& dir, const Bytes& data) {
  const int in = file_with(dir, "data", data);
  const int archive = file_with(dir, "data.krd", {});
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(kardo_compress_file(in, archive, nullptr), KARDO_OK);
  Bytes packed = contents(archive);
  for (int fd : {in, archive}) ::close(fd);
  return packed;
}

struct Calls {
  std::vector<kardo_progress> seen;
};

// Stores a copy of the counts, so they outlive the call. The vector has no lock, so the test
// relies on progress calls not overlapping, even with several workers.
void record_call(void* user, const kardo_progress* p) { static_cast<Calls*>(user)->seen.push_back(*p); }

TEST(CApiFiles, ArchiveRoundTripWithOptions) {
  kardo::test::TempDir dir;
  // Two blocks, so progress is called twice, with growing counts.
  Bytes data = kardo::test::text_bytes(KARDO_BLOCK_SIZE + 5000, 7);
  for (unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    const int in = file_with(dir, "data", data);
    const int archive = file_with(dir, "data.krd", {});
    kardo_options o;
    // Has to come before the assignments below, which it would otherwise overwrite with defaults.
    kardo_options_init(&o, sizeof o);
    Calls calls;
    o.workers = workers;
    o.level = '7';
    o.progress = record_call;
    o.progress_user = &calls;
    ASSERT_EQ(kardo_compress_file(in, archive, &o), KARDO_OK);
    ASSERT_EQ(calls.seen.size(), 2u);
    EXPECT_EQ(calls.seen[0].in_bytes, KARDO_BLOCK_SIZE);
    EXPECT_EQ(calls.seen[1].in_bytes, data.size());
    // Both descriptors are left where reading and writing in order leave
    // them, also when the workers wrote the records at their offsets.
    EXPECT_EQ(::lseek(in, 0, SEEK_CUR), static_cast<off_t>(data.size()));
    EXPECT_EQ(::lseek(archive, 0, SEEK_CUR), static_cast<off_t>(calls.seen[1].out_bytes));
    // SEEK_END moves the descriptor, so this comes after the check of the current position.
    // Together they show that the last reported count is both the position and the file's full
    // length.
    EXPECT_EQ(static_cast<off_t>(calls.seen[1].out_bytes), ::lseek(archive, 0, SEEK_END));
    const Bytes packed = contents(archive);
    // The third byte of the archive records the level as its character.
    EXPECT_EQ(packed[2], '7');

    const int restored = file_with(dir, "restored", {});
    ::lseek(archive, 0, SEEK_SET);
    calls.seen.clear();
    ASSERT_EQ(kardo_uncompress_file(archive, restored, &o), KARDO_OK);
    EXPECT_EQ(calls.seen.size(), 2u);
    EXPECT_TRUE(contents(restored) == data);
    for (int fd : {in, archive, restored}) ::close(fd);
  }
}

TEST(CApiFiles, RestoreFailures) {
  kardo::test::TempDir dir;
  const Bytes data = kardo::test::text_bytes(200000, 3);
  {
    const int in = file_with(dir, "data", data);
    const int archive = file_with(dir, "good.krd", {});
    ASSERT_EQ(kardo_compress_file(in, archive, nullptr), KARDO_OK);
    ::close(in);
    ::close(archive);
  }
  const Bytes good = kardo::test::read_file(dir / "good.krd");
  // Flips the bits of x in one byte of a copy, leaving good intact for the other cases. The
  // offsets used below depend on the header layout: byte 12 takes part in the version and byte 5
  // in the content check.
  auto changed = [&](std::size_t at, std::uint8_t x) {
    Bytes b = good;
    b[at] ^= x;
    return b;
  };
  struct Case {
    const char* name;
    Bytes archive;
    int status;
  } cases[] = {
      {"not an archive", data, KARDO_ERROR_NOT_ARCHIVE},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 10), KARDO_ERROR_NOT_ARCHIVE},
      {"version 1", changed(12, 1), KARDO_ERROR_VERSION},
      {"body cut short", Bytes(good.begin(), good.end() - 3), KARDO_ERROR_TRUNCATED},
      {"a literal byte changed", changed(good.size() - 1, 0x20), KARDO_ERROR_DAMAGED},
      {"the content check changed", changed(5, 1), KARDO_ERROR_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int in = file_with(dir, "case.krd", c.archive);
    const int out = ::open("/dev/null", O_WRONLY);
    EXPECT_EQ(kardo_uncompress_file(in, out, nullptr), c.status);
    ::close(in);
    ::close(out);
  }
  EXPECT_EQ(kardo_uncompress_file(-1, 1, nullptr), KARDO_ERROR_ARGUMENT);
  // Descriptor 0 is a valid number, so only the -1 can cause the refusal, and it must do so before
  // anything is read from standard input.
  EXPECT_EQ(kardo_compress_file(0, -1, nullptr), KARDO_ERROR_ARGUMENT);
}

// The worker count is the caller's to choose, up to any unsigned value; a
// pipe as input gives no block count to bound it by.
TEST(CApiFiles, AnyWorkerCountRestores) {
  kardo::test::TempDir dir;
  const Bytes data = kardo::test::text_bytes(300000, 6);
  // Made from a regular file with default options; every piped run below must produce the same
  // bytes, whatever its worker count.
  const Bytes packed = archive_of(dir, data);
  for (const unsigned workers : {100u, 4096u, UINT_MAX}) {
    SCOPED_TRACE(workers);
    kardo_options o;
    kardo_options_init(&o, sizeof o);
    o.workers = workers;
    // Fed through a pipe, which has no size.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The data is larger than a pipe usually holds, so writing it from this thread before
    // compressing would block. Closing the write end is what tells the library that the input is
    // over.
    std::thread feed([&] {
      kardo::write_all(p[1], data.data(), data.size());
      ::close(p[1]);
    });
    const int archive = file_with(dir, "piped.krd", {});
    // Not fatal on purpose: returning early would destroy a thread that has not been joined, which
    // ends the program.
    EXPECT_EQ(kardo_compress_file(p[0], archive, &o), KARDO_OK);
    feed.join();
    ::close(p[0]);
    EXPECT_TRUE(contents(archive) == packed);

    const int restored = file_with(dir, "restored", {});
    ::lseek(archive, 0, SEEK_SET);
    EXPECT_EQ(kardo_uncompress_file(archive, restored, &o), KARDO_OK);
    EXPECT_TRUE(contents(restored) == data);
    for (int fd : {archive, restored}) ::close(fd);
  }
}

// Descriptors from an event loop are often non-blocking: a side that is
// slower than the library must only make it wait.
TEST(CApiFiles, RestoreThroughNonBlockingPipes) {
  kardo::test::TempDir dir;
  const Bytes data = kardo::test::text_bytes(300000, 9);
  const Bytes packed = archive_of(dir, data);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Only the ends given to the library are non-blocking; the helper threads keep ordinary blocking
  // ends.
  for (const int fd : {in[0], out[1]}) ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  // Both sides start late, so the library finds the input empty and the
  // output full.
  std::thread feed([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kardo::write_all(in[1], packed.data(), packed.size());
    ::close(in[1]);
  });
  Bytes restored;
  // Reads until end of file, which comes only once out[1] is closed, so that close has to precede
  // the join. The main thread looks at restored only after joining, so the vector needs no lock.
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::uint8_t buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) restored.insert(restored.end(), buf, buf + n);
  });
  EXPECT_EQ(kardo_uncompress_file(in[0], out[1], nullptr), KARDO_OK);
  ::close(out[1]);
  feed.join();
  drain.join();
  EXPECT_TRUE(restored == data);
  for (int fd : {in[0], out[0]}) ::close(fd);
}

TEST(CApiFiles, WriteFailureIsReported) {
  kardo::test::TempDir dir;
  const int in = file_with(dir, "data", kardo::test::text_bytes(100000, 4));
  // On Linux every write to this device fails as if the disk were full, while opening it succeeds,
  // so the error arises in the middle of compression.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_EQ(kardo_compress_file(in, full, nullptr), KARDO_ERROR_WRITE);
  ::close(in);
  ::close(full);
}

}  // namespace
