// The streaming and in-memory C API, linked through the shared library:
// round trips fed in pieces of every size, archives equal to the file
// functions', the same statuses for damaged and cut archives, callbacks that
// fail, and every public function on a 64 KiB thread stack.
#include <kardo/kardo.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "archive/file_io.h"
#include "test_support.h"

namespace {

using kardo::test::Bytes;
using kardo::test::TempDir;

// The write callback that cannot refuse: user points to the Bytes that grows, and 0 tells the
// library that the piece was taken.
int append_to(void* user, const void* data, size_t size) {
  auto* out = static_cast<Bytes*>(user);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
  return 0;
}

// How the input is cut before it is handed over.
enum class Pieces { bytes, random, whole };

// Calls feed(piece) over data cut as asked; stops at the first failure.
int feed_in_pieces(const Bytes& data, Pieces how, std::uint32_t seed,
                   const std::function<int(const Bytes&)>& feed) {
  // A fixed seed gives the same cuts on every run, so a failing case can be repeated.
  std::mt19937 rng(seed);
  // Empty data never calls feed and counts as success, which leaves an empty archive to be judged
  // by finish alone.
  for (std::size_t at = 0; at < data.size();) {
    std::size_t n = data.size() - at;
    if (how == Pieces::bytes) n = 1;
    // Mostly small pieces, now and then one that spans blocks.
    if (how == Pieces::random)
      n = std::min<std::size_t>(n, rng() % 8 == 0 ? rng() % (40u << 20) : rng() % 70000);
    // Each piece in a buffer of its own, so that a read past it is caught.
    const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + n));
    // A random draw may be 0; feed then gets an empty piece and at stays put, so zero-length
    // writes are exercised as well.
    const int st = feed(piece);
    if (st != KARDO_OK) return st;
    at += n;
  }
  return KARDO_OK;
}

// kardo_options_init runs first, so that workers is the one field changed from what it sets.
kardo_options with_workers(unsigned workers) {
  kardo_options o;
  kardo_options_init(&o, sizeof o);
  o.workers = workers;
  return o;
}

// The archive through a compressor: what it writes, and its marked header.
struct Streamed {
  // The bytes exactly as the callback received them, beginning with the header that was written
  // before the content was known.
  Bytes bytes;
  // The header that kardo_compressor_finish returns, to be laid over the first 16 of bytes.
  unsigned char marked[16];
};

Streamed compress_in_pieces(const Bytes& data, Pieces how, unsigned workers) {
  Streamed s;
  const kardo_options o = with_workers(workers);
  kardo_compressor* c = kardo_compressor_create(&o, append_to, &s.bytes);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(feed_in_pieces(data, how, 1,
                           [&](const Bytes& p) { return kardo_compressor_write(c, p.data(), p.size()); }),
            KARDO_OK);
  EXPECT_EQ(kardo_compressor_finish(c, s.marked), KARDO_OK);
  kardo_compressor_free(c);
  return s;
}

// Appends to out without clearing it, so a caller that reuses a buffer empties it first. The
// result is the first failing write's status, or that of finish.
int decompress_in_pieces(const Bytes& archive, Pieces how, unsigned workers, Bytes& out,
                         std::uint32_t seed = 2) {
  const kardo_options o = with_workers(workers);
  kardo_decompressor* d = kardo_decompressor_create(&o, append_to, &out);
  EXPECT_NE(d, nullptr);
  int st = feed_in_pieces(archive, how, seed,
                          [&](const Bytes& p) { return kardo_decompressor_write(d, p.data(), p.size()); });
  // Finish is reached only when every write passed. The second finish below then has to repeat a
  // failure, or answer KARDO_ERROR_ARGUMENT after a success.
  if (st == KARDO_OK) st = kardo_decompressor_finish(d);
  // A failure is final.
  EXPECT_EQ(kardo_decompressor_finish(d), st == KARDO_OK ? KARDO_ERROR_ARGUMENT : st);
  kardo_decompressor_free(d);
  return st;
}

// Opens without O_CREAT, so it depends on write_file having made the file. The descriptor stands
// at offset 0, allows reading and writing, and is the caller's to close.
int file_with(const TempDir& dir, const std::string& name, const Bytes& data) {
  kardo::test::write_file(dir / name, data);
  return ::open((dir / name).c_str(), O_RDWR);
}

// The archive kardo_compress_file writes to a regular file.
Bytes file_archive(const TempDir& dir, const Bytes& data) {
  // The names are fixed, so calls on one dir reuse data and data.krd; the archive is returned as
  // bytes and does not depend on the files afterwards.
  const int in = file_with(dir, "data", data);
  const int out = file_with(dir, "data.krd", {});
  EXPECT_EQ(kardo_compress_file(in, out, nullptr), KARDO_OK);
  ::close(in);
  ::close(out);
  return kardo::test::read_file(dir / "data.krd");
}

// Sends the restored bytes to /dev/null, since only the status is compared.
int file_restore_status(const TempDir& dir, const Bytes& archive) {
  const int in = file_with(dir, "case.krd", archive);
  const int out = ::open("/dev/null", O_WRONLY);
  const int st = kardo_uncompress_file(in, out, nullptr);
  ::close(in);
  ::close(out);
  return st;
}

// Tells a header that carries the content check from one written ahead of the content. The damage
// test clears these same three bytes to turn the check off.
bool marked(const std::uint8_t* header) { return header[3] == 'X' && header[14] == 'H' && header[15] == '3'; }

// Empty, under a block, and two blocks and a bit (text, then noise that
// codes as literals).
std::vector<Bytes> samples() {
  // One full block plus 70000 bytes of text and 100000 of noise, so the second block starts as
  // text and ends as noise.
  Bytes big = kardo::test::text_bytes(KARDO_BLOCK_SIZE + 70000, 21);
  const Bytes noise = kardo::test::random_bytes(100000, 22);
  big.insert(big.end(), noise.begin(), noise.end());
  return {Bytes{}, kardo::test::text_bytes(300000, 23), big};
}

// Each sample is compressed by the file function once and by the streaming calls in many cuts; the
// streamed archive may differ from the file's only in its header.
TEST(CApiStream, RoundTripsInAnyPiecesGiveTheFileArchive) {
  TempDir dir;
  for (const Bytes& data : samples()) {
    const Bytes expected = file_archive(dir, data);
    for (const Pieces how : {Pieces::bytes, Pieces::random, Pieces::whole}) {
      // A byte at a time only where it stays quick.
      if (how == Pieces::bytes && data.size() > 1000000) continue;
      // One worker and several take different routes through the library, and both have to give
      // the same bytes.
      for (const unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(data.size()) + " bytes, pieces " + std::to_string(int(how)) +
                     ", workers " + std::to_string(workers));
        Streamed s = compress_in_pieces(data, how, workers);
        // Fatal, because the comparisons below read expected for as many bytes as s.bytes has.
        ASSERT_EQ(s.bytes.size(), expected.size());
        // Header first, without the check; the marked one over it gives
        // the file functions' archive byte for byte.
        EXPECT_FALSE(marked(s.bytes.data()));
        // Skips the 16 header bytes, where the unmarked and the marked form differ.
        EXPECT_TRUE(std::equal(s.bytes.begin() + 16, s.bytes.end(), expected.begin() + 16));
        EXPECT_TRUE(std::equal(s.marked, s.marked + 16, expected.begin()));

        Bytes out;
        EXPECT_EQ(decompress_in_pieces(s.bytes, how, workers, out), KARDO_OK);
        EXPECT_TRUE(out == data);
        // With the content check too.
        if (how != Pieces::whole) continue;
        // append_to adds to what is there, so the first restore has to go before the second.
        out.clear();
        EXPECT_EQ(decompress_in_pieces(expected, how, workers, out), KARDO_OK);
        EXPECT_TRUE(out == data);
      }
    }
  }
}

// Archives written header first (a pipe, a callback) are archives the
// program restores, and kardo_compress_file now takes such outputs.
TEST(CApiStream, HeaderFirstOutputsRestoreWithTheProgram) {
  // Sends one input to a pipe and to a file opened for appending, expects the streamed bytes from
  // both, and lets the program restore the piped archive.
  TempDir dir;
  const Bytes data = kardo::test::text_bytes(KARDO_BLOCK_SIZE + 5000, 24);
  const Streamed s = compress_in_pieces(data, Pieces::random, 2);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int in = file_with(dir, "data", data);
  Bytes piped;
  // A pipe holds only a limited amount, so it has to be emptied while the archive is written;
  // without this thread the compressing call would block for good.
  std::thread drain([&] {
    std::uint8_t buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) piped.insert(piped.end(), buf, buf + n);
  });
  EXPECT_EQ(kardo_compress_file(in, p[1], nullptr), KARDO_OK);
  ::close(p[1]);
  // Join comes after the write end is closed: read returns 0 only then, and the loop in drain
  // would otherwise never end.
  drain.join();
  ::close(p[0]);
  // A pipe cannot be sought back, so the header stays unmarked, as in s.bytes.
  EXPECT_TRUE(piped == s.bytes);

  // Opened with O_APPEND: written where the file ends, header first.
  const Bytes before = {'a', 'b', 'c'};
  kardo::test::write_file(dir / "appended.krd", before);
  const int appending = ::open((dir / "appended.krd").c_str(), O_WRONLY | O_APPEND);
  // The first compression consumed in, so its offset goes back to the start for the second.
  ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
  EXPECT_EQ(kardo_compress_file(in, appending, nullptr), KARDO_OK);
  for (int fd : {in, appending}) ::close(fd);
  Bytes appended = kardo::test::read_file(dir / "appended.krd");
  EXPECT_TRUE(std::equal(before.begin(), before.end(), appended.begin()));
  // The 3 skips the bytes that stood in the file before; the rest has to be a whole archive.
  EXPECT_TRUE(Bytes(appended.begin() + 3, appended.end()) == s.bytes);

  kardo::test::write_file(dir / "piped.krd", piped);
  // The program drops the .krd suffix, so the result is read from "piped".
  ASSERT_EQ(kardo::test::run_kardo(dir.path(), {"-u", "piped.krd"}).status, 0);
  EXPECT_TRUE(kardo::test::read_file(dir / "piped") == data);
}

// The same statuses as kardo_uncompress_file, whatever the pieces and the
// workers; a fault found in the bytes comes after a damaged block before it.
TEST(CApiStream, DamagedAndCutArchivesGiveTheFileStatuses) {
  // Builds one good archive of two records, derives broken copies from it, and checks each against
  // a fixed status through the file function and then through the streaming calls.
  TempDir dir;
  // A first block that codes and decodes fast (long matches), then text.
  Bytes data(KARDO_BLOCK_SIZE);
  // The remainder by 7 stays off the literal's terminating NUL, so the text repeats without a zero
  // byte.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>("kardo!!"[i % 7]);
  const Bytes tail = kardo::test::text_bytes(200000, 26);
  data.insert(data.end(), tail.begin(), tail.end());
  const Bytes good = file_archive(dir, data);
  // Offset of the second record: a 16-byte header, a 4-byte little-endian length, then the first
  // body. Length bytes 10 01 00 00 in hex mean 272, so second is 292. The cast keeps the shift by
  // 24 out of int's sign bit.
  const std::size_t second =
      16 + 4 + (good[16] | good[17] << 8 | good[18] << 16 | std::size_t{good[19]} << 24);
  // Flips the bits of x in a copy, so the byte is sure to differ from the good one whenever x is
  // not 0.
  auto changed = [&](std::size_t at, std::uint8_t x) {
    Bytes b = good;
    b[at] ^= x;
    return b;
  };
  // Takes its archive by value, so good stays whole. Cutting at second + 2 leaves two of the
  // second record's four length bytes, and cutting at 16 leaves the header alone.
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  Bytes huge_length = good;
  // This is the top byte of the second length, which makes the length at least 0xFF000000, or
  // 4278190080.
  huge_length[second + 3] = 0xFF;
  // The first block damaged (a match at its very start), the archive also
  // cut in the second.
  Bytes damaged_then_cut = cut(good, good.size() - 10);
  // Offset 20 is 16 + 4, the first body byte of the first record. This damage has to be reported
  // and not the cut, even when workers reach the end of input early.
  damaged_then_cut[20] = 0;
  Bytes unmarked = good;
  // With the check off, an archive that ends between two records looks complete, which is why the
  // last case expects KARDO_OK; the same cut with the check on could not pass.
  unmarked[3] = unmarked[14] = unmarked[15] = 0;
  struct Case {
    const char* name;
    Bytes archive;
    int status;
  } cases[] = {
      {"nothing", {}, KARDO_ERROR_NOT_ARCHIVE},
      {"shorter than a header", cut(good, 10), KARDO_ERROR_NOT_ARCHIVE},
      {"not an archive", tail, KARDO_ERROR_NOT_ARCHIVE},
      {"version 1", changed(12, 1), KARDO_ERROR_VERSION},
      {"header only, its check failing", cut(good, 16), KARDO_ERROR_DAMAGED},
      {"cut inside a length", cut(good, second + 2), KARDO_ERROR_TRUNCATED},
      {"cut inside a body", cut(good, good.size() - 3), KARDO_ERROR_TRUNCATED},
      {"a length no block has", huge_length, KARDO_ERROR_DAMAGED},
      {"a literal byte changed", changed(good.size() - 1, 0x20), KARDO_ERROR_DAMAGED},
      {"the content check changed", changed(5, 1), KARDO_ERROR_DAMAGED},
      {"damaged, then cut", damaged_then_cut, KARDO_ERROR_DAMAGED},
      {"no check: a second record left out", cut(unmarked, second), KARDO_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file function has to give the expected status itself before the streaming calls are
    // measured against it.
    ASSERT_EQ(file_restore_status(dir, c.archive), c.status);
    for (const unsigned workers : {1u, 3u}) {
      for (const Pieces how : {Pieces::random, Pieces::whole}) {
        Bytes out;
        // The last argument is the seed: using workers for it cuts the archive differently for
        // each worker count.
        EXPECT_EQ(decompress_in_pieces(c.archive, how, workers, out, workers), c.status);
      }
    }
  }
}

// A reader's state over borrowed bytes. Reading moves at forward, so every run needs a Source of
// its own.
struct Source {
  const Bytes* data;
  std::size_t at = 0;
  std::size_t fail_at = SIZE_MAX;  // a read error from here on
  std::mt19937 rng{3};
};

// Returns the count read, 0 at the end of the data and -1 for an error, as the library's stream
// calls expect.
ptrdiff_t read_source(void* user, void* buffer, size_t size) {
  auto* s = static_cast<Source*>(user);
  // Looked at only when a read begins. With fail_at 1000 the first read may still deliver 50000
  // bytes, and the next one fails.
  if (s->at >= s->fail_at) return -1;
  // Short reads of 1 to 100000 bytes, bounded by the buffer and by what is left. The added 1 keeps
  // a draw of 0 from passing for the end of input.
  const std::size_t n = std::min({size, s->data->size() - s->at, std::size_t{1} + s->rng() % 100000});
  std::memcpy(buffer, s->data->data() + s->at, n);
  s->at += n;
  return static_cast<ptrdiff_t>(n);
}

// Collects written bytes up to a limit; the default of SIZE_MAX leaves it unlimited in practice.
struct Sink {
  Bytes out;
  std::size_t limit = SIZE_MAX;  // a refusal once this much is written
};

int write_sink(void* user, const void* data, size_t size) {
  auto* s = static_cast<Sink*>(user);
  // A piece is taken whole or not at all. With a limit of 16 the header just fits, and any record
  // after it is refused.
  if (s->out.size() + size > s->limit) return 1;
  return append_to(&s->out, data, size);
}

// Runs a round trip through callbacks, then makes the reader and the writer fail in both
// directions and checks that the status names the side that failed.
TEST(CApiStream, CallbackStreamsAndTheirFailures) {
  const Bytes data = kardo::test::text_bytes(KARDO_BLOCK_SIZE + 100000, 27);
  for (const unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    const kardo_options o = with_workers(workers);
    Source src{&data};
    Sink packed;
    ASSERT_EQ(kardo_compress_stream(read_source, &src, write_sink, &packed, &o), KARDO_OK);
    // The callback's odd reads and the worker count must not show in the archive, so one write
    // with one worker is the reference.
    EXPECT_TRUE(packed.out == compress_in_pieces(data, Pieces::whole, 1).bytes);
    Source archive{&packed.out};
    Sink restored;
    ASSERT_EQ(kardo_uncompress_stream(read_source, &archive, write_sink, &restored, &o), KARDO_OK);
    EXPECT_TRUE(restored.out == data);

    Source failing{&data};
    failing.fail_at = 1000;
    Sink unused;
    EXPECT_EQ(kardo_compress_stream(read_source, &failing, write_sink, &unused, &o), KARDO_ERROR_READ);
    Source archive_failing{&packed.out};
    // The archive has to be at least half a block long for this error to be met, which the sample
    // text is chosen to give.
    archive_failing.fail_at = KARDO_BLOCK_SIZE / 2;
    EXPECT_EQ(kardo_uncompress_stream(read_source, &archive_failing, write_sink, &unused, &o),
              KARDO_ERROR_READ);

    // Refused at the first record (compress) or the second block (restore);
    // the failure sticks.
    for (const bool compress : {true, false}) {
      Sink refusing;
      // When compressing, the 16-byte header passes and the first record does not. When restoring,
      // one full block passes and the remaining 100000 bytes do not.
      refusing.limit = compress ? 16 : KARDO_BLOCK_SIZE;
      Source again{compress ? &data : &packed.out};
      EXPECT_EQ(compress ? kardo_compress_stream(read_source, &again, write_sink, &refusing, &o)
                         : kardo_uncompress_stream(read_source, &again, write_sink, &refusing, &o),
                KARDO_ERROR_WRITE);
    }
    // A block coded on a thread is written by a later call.
    Sink refusing{{}, 16};
    kardo_compressor* c = kardo_compressor_create(&o, write_sink, &refusing);
    const int first = kardo_compressor_write(c, data.data(), data.size());
    // With one worker the write codes the full block itself and meets the refusal. With three the
    // block is still with a thread, so the write succeeds and finish reports the failure.
    EXPECT_TRUE(first == (workers == 1 ? KARDO_ERROR_WRITE : KARDO_OK)) << first;
    EXPECT_EQ(kardo_compressor_finish(c, nullptr), KARDO_ERROR_WRITE);
    // The small write would need no output yet; it fails because the compressor remembers the
    // earlier refusal.
    EXPECT_EQ(kardo_compressor_write(c, data.data(), 10), KARDO_ERROR_WRITE);
    EXPECT_EQ(kardo_compressor_finish(c, nullptr), KARDO_ERROR_WRITE);
    kardo_compressor_free(c);
  }
  // Without a write callback there is nowhere for output to go, so creation gives nullptr instead
  // of an object that fails later.
  EXPECT_EQ(kardo_compressor_create(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(kardo_decompressor_create(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(kardo_compress_stream(nullptr, nullptr, write_sink, nullptr, nullptr), KARDO_ERROR_ARGUMENT);
  // Freeing nullptr is accepted, as with free, so cleanup code needs no test.
  kardo_compressor_free(nullptr);
  kardo_decompressor_free(nullptr);
}

// Blocks are coded while they are still being filled: two blocks and a
// tail give one archive however many workers code them and however the
// input arrives (odd write sizes, a callback's odd reads, a pipe read by
// the file function).
TEST(CApiStream, BlocksCodedAsTheyFillGiveOneArchive) {
  // One input goes through direct writes, the callback stream and the file function reading a
  // pipe, each with 2, 3 and 8 workers, and is compared with a serial archive.
  TempDir dir;
  Bytes data = kardo::test::text_bytes(KARDO_BLOCK_SIZE, 31);
  // The noise stops 5000 bytes short of the second block's end. The 12001-byte tail fills that gap
  // and leaves 7001 bytes for a third block.
  const Bytes noise = kardo::test::random_bytes(KARDO_BLOCK_SIZE - 5000, 32);
  data.insert(data.end(), noise.begin(), noise.end());
  const Bytes tail = kardo::test::text_bytes(12001, 33);
  data.insert(data.end(), tail.begin(), tail.end());
  const Streamed serial = compress_in_pieces(data, Pieces::whole, 1);
  ASSERT_FALSE(serial.bytes.empty());
  // Compares everything behind the header, since callbacks receive it unmarked. The size test
  // comes first because begin() + 16 needs that many bytes, and the four-iterator std::equal also
  // compares lengths.
  const auto same = [&](const Bytes& got) {
    return got.size() > 16 &&
           std::equal(got.begin() + 16, got.end(), serial.bytes.begin() + 16, serial.bytes.end());
  };

  // Sizes that cross the 256 KiB hash pieces and the block ends off their
  // edges, with single bytes among them.
  constexpr std::size_t odd[] = {1, 7, 4099, 1, 262147, 65537, 3, 300001};
  for (const unsigned workers : {2u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    const kardo_options o = with_workers(workers);
    Bytes written;
    kardo_compressor* c = kardo_compressor_create(&o, append_to, &written);
    ASSERT_NE(c, nullptr);
    // Goes round the sizes until the data runs out, so block ends fall at a different place in
    // each round; the last write is cut to what is left.
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
      const std::size_t n = std::min(odd[i % std::size(odd)], data.size() - at);
      ASSERT_EQ(kardo_compressor_write(c, data.data() + at, n), KARDO_OK);
      at += n;
    }
    unsigned char header[16];
    ASSERT_EQ(kardo_compressor_finish(c, header), KARDO_OK);
    kardo_compressor_free(c);
    EXPECT_TRUE(same(written));
    // The content check is in the header, so this shows that it does not depend on how many
    // workers ran.
    EXPECT_TRUE(std::equal(header, header + 16, serial.marked));

    Source src{&data};
    Sink streamed;
    ASSERT_EQ(kardo_compress_stream(read_source, &src, write_sink, &streamed, &o), KARDO_OK);
    EXPECT_TRUE(same(streamed.out));

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Feeds from a thread, because the pipe fills up long before the input ends and compressing
    // has to drain it meanwhile. Closing the write end there marks the end of input.
    std::thread feeder([&] {
      for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
        // Starts three places on in the table, so the pipe sees 1, 262147, 65537 first and not the
        // sequence used for the direct writes.
        const std::size_t n = std::min(odd[(i + 3) % std::size(odd)], data.size() - at);
        // Leaving the loop on failure still closes the pipe, so the reader sees an end and the
        // join returns.
        if (!kardo::write_all(fds[1], data.data() + at, n)) break;
        at += n;
      }
      ::close(fds[1]);
    });
    const int out = file_with(dir, "piped.krd", {});
    EXPECT_EQ(kardo_compress_file(fds[0], out, &o), KARDO_OK);
    feeder.join();
    ::close(fds[0]);
    ::close(out);
    const Bytes file = kardo::test::read_file(dir / "piped.krd");
    EXPECT_TRUE(same(file));
    // The input is a pipe but the output is a regular file, so the header can be rewritten and
    // carries the mark.
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 16, serial.marked));
  }
}

// A compressor dropped with a block half filled (and so half coded on a
// worker), with or without a failed write before, ends at once; what it
// wrote is the start of the archive.
TEST(CApiStream, CompressorDroppedMidBlockEnds) {
  // One and a half blocks: the first can be coded and written, while the second is still filling
  // when the compressor goes.
  const Bytes data = kardo::test::text_bytes(KARDO_BLOCK_SIZE + KARDO_BLOCK_SIZE / 2, 34);
  const Bytes serial = compress_in_pieces(data, Pieces::whole, 1).bytes;
  for (const std::size_t limit : {SIZE_MAX, std::size_t{16}}) {
    // 5000 bytes complete no block, and the full input completes one; both leave work in progress.
    for (const std::size_t fed : {std::size_t{5000}, data.size()}) {
      SCOPED_TRACE(std::to_string(limit) + " " + std::to_string(fed));
      const kardo_options o = with_workers(3);
      Sink sink{{}, limit};
      kardo_compressor* c = kardo_compressor_create(&o, write_sink, &sink);
      ASSERT_NE(c, nullptr);
      for (std::size_t at = 0; at < fed;) {
        const std::size_t n = std::min<std::size_t>(70001, fed - at);
        const int st = kardo_compressor_write(c, data.data() + at, n);
        // Under a limit each write may pass or fail, because it depends on when a worker's block
        // is written. Feeding goes on after a failure to show that later writes return too.
        ASSERT_TRUE(st == KARDO_OK || (limit != SIZE_MAX && st == KARDO_ERROR_WRITE)) << st;
        at += n;
      }
      // Freed without finish: any worker still coding has to stop before its buffers go, and a
      // hang here is what the test would catch.
      kardo_compressor_free(c);
      // Fatal, because std::equal below would otherwise read past the end of serial.
      ASSERT_LE(sink.out.size(), serial.size());
      // The header goes out even when no block was completed or the first record was refused.
      EXPECT_GE(sink.out.size(), std::size_t{16});
      EXPECT_TRUE(std::equal(sink.out.begin(), sink.out.end(), serial.begin()));
    }
  }
}

// With workers, a decompressor decodes a record from its first bytes on:
// the restored start comes out while the end of the record has not come
// (a decoder that waited for the whole record would give nothing), and
// the rest restores whole. A decompressor freed while a worker waits for
// the rest of a record ends at once.
TEST(CApiStream, DecompressorDecodesRecordsBeforeTheyAreWhole) {
  const Bytes data = kardo::test::text_bytes(24u << 20, 35);
  Bytes archive(kardo_compress_buffer_bound(data.size()));
  size_t size = 0;
  ASSERT_EQ(kardo_compress_buffer(data.data(), data.size(), archive.data(), archive.size(), &size, nullptr),
            KARDO_OK);
  archive.resize(size);
  const std::size_t held = 1000;
  ASSERT_GT(archive.size(), 16 + 4 + held);
  const kardo_options o = with_workers(2);
  Bytes out;
  kardo_decompressor* d = kardo_decompressor_create(&o, append_to, &out);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(kardo_decompressor_write(d, archive.data(), archive.size() - held), KARDO_OK);
  // Writes of nothing hand out what is restored so far.
  for (int i = 0; i < 20000 && out.empty(); ++i) {
    ASSERT_EQ(kardo_decompressor_write(d, nullptr, 0), KARDO_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(out.empty());
  ASSERT_EQ(kardo_decompressor_write(d, archive.data() + archive.size() - held, held), KARDO_OK);
  ASSERT_EQ(kardo_decompressor_finish(d), KARDO_OK);
  kardo_decompressor_free(d);
  EXPECT_TRUE(out == data);

  Bytes dropped;
  d = kardo_decompressor_create(&o, append_to, &dropped);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(kardo_decompressor_write(d, archive.data(), archive.size() / 2), KARDO_OK);
  kardo_decompressor_free(d);
  EXPECT_TRUE(std::equal(dropped.begin(), dropped.end(), data.begin()));
}

// options->strength and ->verify: every strength restores, levels beyond
// the ends count as the ends, any worker count gives the same bytes, and a
// struct from an older header (without the fields) codes as before.
TEST(CApiBuffer, StrengthAndVerifyOptions) {
  Bytes data = kardo::test::text_bytes(1 << 20, 40);
  data.insert(data.end(), 500000, 0);
  const auto pack = [&](int strength, int verify, unsigned workers, size_t size = sizeof(kardo_options)) {
    kardo_options o;
    std::memset(&o, 0xAB, sizeof o);
    kardo_options_init(&o, size);
    o.workers = workers;
    if (size == sizeof o) {
      o.strength = strength;
      o.verify = verify;
    }
    Bytes packed(kardo_compress_buffer_bound(data.size()));
    size_t written = 0;
    EXPECT_EQ(kardo_compress_buffer(data.data(), data.size(), packed.data(), packed.size(), &written, &o),
              KARDO_OK);
    packed.resize(written);
    return packed;
  };
  const Bytes classic = pack(0, 0, 1);
  EXPECT_TRUE(pack(0, 0, 1, offsetof(kardo_options, strength)) == classic);
  std::vector<Bytes> by_strength;
  for (int s = -3; s <= 12; ++s) {
    SCOPED_TRACE(s);
    const Bytes packed = pack(s, s % 2, 1);
    EXPECT_TRUE(pack(s, 0, 3) == packed);
    Bytes out(data.size());
    size_t written = 0;
    ASSERT_EQ(
        kardo_uncompress_buffer(packed.data(), packed.size(), out.data(), out.size(), &written, nullptr),
        KARDO_OK);
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(out == data);
    by_strength.push_back(packed);
  }
  EXPECT_TRUE(by_strength[0] == classic);          // -3
  EXPECT_TRUE(by_strength[4] == classic);          // 1
  EXPECT_TRUE(by_strength[9] == by_strength[15]);  // 6 and 12
  for (int s = 1; s < 6; ++s) EXPECT_LT(by_strength[4 + s].size(), by_strength[3 + s].size()) << s;

  // One block through a context of the caller's.
  kardo_cctx* c = kardo_cctx_create();
  ASSERT_NE(c, nullptr);
  const Bytes zeros(100000, 0);
  Bytes block(kardo_compress_bound(zeros.size()));
  const size_t n = kardo_encode_block_strength(c, zeros.data(), zeros.size(), block.data(), block.size(), 2);
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, zeros.size() / 200);
  EXPECT_EQ(kardo_encode_block_strength(c, zeros.data(), zeros.size(), block.data(), block.size(), 1),
            kardo_encode_block_ctx(c, zeros.data(), zeros.size(), block.data(), block.size()));
  EXPECT_EQ(kardo_encode_block_strength(nullptr, zeros.data(), zeros.size(), block.data(), block.size(), 2),
            0u);
  kardo_cctx_free(c);
}

// Checks the one-call buffer functions against the file function's archive, then the two size
// bounds, outputs one byte short, and arguments that have to be refused.
TEST(CApiBuffer, RoundTripsBoundsAndTooSmallOutputs) {
  TempDir dir;
  for (const Bytes& data : samples()) {
    SCOPED_TRACE(data.size());
    const Bytes expected = file_archive(dir, data);
    const unsigned workers = data.size() > KARDO_BLOCK_SIZE ? 3 : 1;
    const kardo_options o = with_workers(workers);
    Bytes packed(kardo_compress_buffer_bound(data.size()));
    size_t written = 0;
    ASSERT_EQ(kardo_compress_buffer(data.data(), data.size(), packed.data(), packed.size(), &written, &o),
              KARDO_OK);
    packed.resize(written);
    // The whole output is in memory, so the header is complete and this matches the file archive
    // from its first byte.
    EXPECT_TRUE(packed == expected);

    const size_t bound = kardo_uncompressed_bound(packed.data(), packed.size());
    EXPECT_GE(bound, data.size());
    // One byte more than the call is told about; it has to be 0xEE still after the restore, which
    // shows that nothing was written past bound.
    Bytes out(bound + 1, 0xEE);
    ASSERT_EQ(kardo_uncompress_buffer(packed.data(), packed.size(), out.data(), bound, &written, &o),
              KARDO_OK);
    ASSERT_EQ(written, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_EQ(out[bound], 0xEE);
    // An empty sample has no smaller output size to try: size() - 1 would wrap round to SIZE_MAX.
    if (data.empty()) continue;
    // A marker value: both calls below fail, and neither may store a count.
    written = 12345;
    EXPECT_EQ(
        kardo_uncompress_buffer(packed.data(), packed.size(), out.data(), data.size() - 1, &written, &o),
        KARDO_ERROR_OUTPUT_TOO_SMALL);
    // One byte less than the archive needs, though packed itself is large enough.
    EXPECT_EQ(kardo_compress_buffer(data.data(), data.size(), packed.data(), packed.size() - 1, &written, &o),
              KARDO_ERROR_OUTPUT_TOO_SMALL);
    EXPECT_EQ(written, 12345u);
  }
  // Incompressible input takes its bound exactly but for the floors.
  const Bytes noise = kardo::test::random_bytes(100000, 28);
  Bytes packed(kardo_compress_buffer_bound(noise.size()));
  size_t written = 0;
  ASSERT_EQ(
      kardo_compress_buffer(noise.data(), noise.size(), packed.data(), packed.size(), &written, nullptr),
      KARDO_OK);
  // Noise does not shrink, so the bound is reached exactly and could not be lower for this input.
  EXPECT_EQ(written, packed.size());
  EXPECT_EQ(kardo_compress_buffer_bound(0), 16u);
  // A size whose bound does not fit in size_t gives 0 and not a small wrapped number.
  EXPECT_EQ(kardo_compress_buffer_bound(SIZE_MAX), 0u);

  const Bytes header_only = file_archive(dir, {});
  const Bytes not_archive(100, 'x');
  Bytes cut = file_archive(dir, kardo::test::text_bytes(1000, 29));
  cut.pop_back();
  // The cast gives both list elements one pointer type, since cut is not const. Bytes that are no
  // archive and an archive missing its last byte both give 0.
  for (const Bytes* b : {&not_archive, static_cast<const Bytes*>(&cut)})
    EXPECT_EQ(kardo_uncompressed_bound(b->data(), b->size()), 0u);
  // A valid archive of nothing also gives 0, so 0 alone does not tell an error from an empty
  // result.
  EXPECT_EQ(kardo_uncompressed_bound(header_only.data(), header_only.size()), 0u);
  EXPECT_EQ(kardo_uncompressed_bound(nullptr, 0), 0u);
  // The null output does no harm, because the header is refused before anything would be written.
  EXPECT_EQ(kardo_uncompress_buffer(not_archive.data(), not_archive.size(), nullptr, 0, &written, nullptr),
            KARDO_ERROR_NOT_ARCHIVE);
  EXPECT_EQ(kardo_uncompress_buffer(cut.data(), cut.size(), packed.data(), packed.size(), &written, nullptr),
            KARDO_ERROR_TRUNCATED);
  EXPECT_EQ(kardo_compress_buffer(nullptr, 1, packed.data(), packed.size(), &written, nullptr),
            KARDO_ERROR_ARGUMENT);
}

// One pair of contexts serves three blocks of falling size, and each result has to equal what the
// context-free call gives.
TEST(CApiBlocks, ContextsAreReusedAndMatchTheOneShotCalls) {
  kardo_cctx* c = kardo_cctx_create();
  kardo_dctx* d = kardo_dctx_create();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(d, nullptr);
  // A small block after a large one: nothing of the first may leak into it.
  for (const Bytes& data :
       {kardo::test::text_bytes(500000, 30), kardo::test::text_bytes(3000, 31), Bytes{'q'}}) {
    Bytes one(kardo_compress_bound(data.size())), ctx(one.size());
    const size_t n = kardo_encode_block(data.data(), data.size(), one.data(), one.size());
    // Both buffers are the same size, so a difference in length can come only from state left in
    // c.
    ASSERT_EQ(kardo_encode_block_ctx(c, data.data(), data.size(), ctx.data(), ctx.size()), n);
    EXPECT_TRUE(std::equal(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(n), ctx.begin()));
    // Sized from the coded length alone, as a caller would who does not know the original size;
    // resize then trims it to decoded.
    Bytes out(kardo_decode_bound(n));
    size_t decoded = 0;
    ASSERT_EQ(kardo_decode_block_ctx(d, ctx.data(), n, out.data(), out.size(), &decoded), KARDO_OK);
    out.resize(decoded);
    EXPECT_TRUE(out == data);
  }
  const std::uint8_t cut[] = {0x05, 'a'};
  std::uint8_t out[16];
  EXPECT_EQ(kardo_decode_block_ctx(d, cut, sizeof cut, out, sizeof out, nullptr), KARDO_ERROR_TRUNCATED);
  EXPECT_EQ(kardo_decode_block_ctx(nullptr, cut, sizeof cut, out, sizeof out, nullptr), KARDO_ERROR_ARGUMENT);
  // The encoder returns a size and not a status, so 0 is its sign of failure.
  EXPECT_EQ(kardo_encode_block_ctx(nullptr, cut, sizeof cut, out, sizeof out), 0u);
  kardo_cctx_free(c);
  kardo_dctx_free(d);
  kardo_cctx_free(nullptr);
  kardo_dctx_free(nullptr);
  EXPECT_EQ(kardo_decode_bound(0), 0u);
  // The bound is 255 bytes for each coded byte, so 2 gives 510.
  EXPECT_EQ(kardo_decode_bound(2), 510u);
  // The quotient rounds down and 1 is added, so 255 times this exceeds a block and the cap
  // applies; SIZE_MAX below meets the same cap without wrapping.
  EXPECT_EQ(kardo_decode_bound(KARDO_BLOCK_SIZE / 255 + 1), KARDO_BLOCK_SIZE);
  EXPECT_EQ(kardo_decode_bound(SIZE_MAX), KARDO_BLOCK_SIZE);
}

// Runs body on a thread with a 64 KiB stack; a function that needs more
// crashes the test on the stack's guard page.
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 << 10), 0);
  pthread_t t;
  // A lambda without captures converts to the plain function pointer that pthread_create takes;
  // body travels through the void pointer.
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  // The const_cast only fits the parameter's type, as run casts back to const. Passing the address
  // of body is sound because the join below waits for the thread.
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// Calls the API's functions on the small stack and keeps the statuses in st, to be judged on the
// test's own thread afterwards.
TEST(CApiStack, EveryFunctionRunsOnA64KiBStack) {
  TempDir dir;
  const Bytes data = kardo::test::text_bytes(KARDO_BLOCK_SIZE + 3000, 32);
  const Bytes archive = file_archive(dir, data);
  const Bytes block(data.begin(), data.begin() + 100000);
  // Three workers: a one-block restore then reads, decodes and writes at
  // once.
  for (const unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    const kardo_options o = with_workers(workers);
    std::vector<int> st;
    Bytes packed, restored;
    size_t n = 0;
    on_small_stack([&] {
      // -100 stands for a failed check that has no status of its own, so it shows up as unequal to
      // KARDO_OK.
      st.push_back(kardo_version_string() != nullptr && kardo_status_string(-4) != nullptr ? KARDO_OK : -100);
      kardo_options opt;
      kardo_options_init(&opt, sizeof opt);
      // The vectors keep their bytes on the heap, so the 64 KiB are left to the calls under test.
      Bytes coded(kardo_compress_bound(block.size())), out(block.size());
      n = kardo_encode_block(block.data(), block.size(), coded.data(), coded.size());
      st.push_back(kardo_decode_block(coded.data(), n, out.data(), out.size(), nullptr));
      kardo_cctx* c = kardo_cctx_create();
      kardo_dctx* d = kardo_dctx_create();
      st.push_back(
          kardo_encode_block_ctx(c, block.data(), block.size(), coded.data(), coded.size()) == n ? 0 : -100);
      st.push_back(kardo_decode_block_ctx(d, coded.data(), n, out.data(), out.size(), nullptr));
      kardo_cctx_free(c);
      kardo_dctx_free(d);

      const int in = file_with(dir, "data", data);
      const int out_fd = file_with(dir, "out.krd", {});
      st.push_back(kardo_compress_file(in, out_fd, &o));
      ::lseek(out_fd, 0, SEEK_SET);
      const int back = file_with(dir, "back", {});
      // Reads the archive through the descriptor that wrote it, which works because file_with
      // opens for both and the offset was moved back to 0.
      st.push_back(kardo_uncompress_file(out_fd, back, &o));
      for (int fd : {in, out_fd, back}) ::close(fd);
      // A file of one block, which a restore with workers reads, decodes
      // and writes at once.
      const int small_in = file_with(dir, "small", block);
      const int small_krd = file_with(dir, "small.krd", {});
      st.push_back(kardo_compress_file(small_in, small_krd, &o));
      ::lseek(small_krd, 0, SEEK_SET);
      const int small_back = file_with(dir, "small.back", {});
      st.push_back(kardo_uncompress_file(small_krd, small_back, &o));
      for (int fd : {small_in, small_krd, small_back}) ::close(fd);

      kardo_compressor* comp = kardo_compressor_create(&o, append_to, &packed);
      st.push_back(kardo_compressor_write(comp, data.data(), data.size()));
      unsigned char header[16];
      st.push_back(kardo_compressor_finish(comp, header));
      kardo_compressor_free(comp);
      kardo_decompressor* dec = kardo_decompressor_create(&o, append_to, &restored);
      st.push_back(kardo_decompressor_write(dec, archive.data(), archive.size()));
      st.push_back(kardo_decompressor_finish(dec));
      kardo_decompressor_free(dec);

      Source src{&data};
      Bytes sunk;
      // append_to serves as the write callback directly, with a plain Bytes as its user pointer in
      // place of a Sink.
      st.push_back(kardo_compress_stream(read_source, &src, append_to, &sunk, &o));
      Source arc{&archive};
      Bytes back_bytes;
      st.push_back(kardo_uncompress_stream(read_source, &arc, append_to, &back_bytes, &o));

      Bytes buf(kardo_compress_buffer_bound(data.size()));
      size_t written = 0;
      st.push_back(kardo_compress_buffer(data.data(), data.size(), buf.data(), buf.size(), &written, &o));
      // The bound is enough room for the restore, so the archive's exact original size is not
      // needed.
      Bytes whole(kardo_uncompressed_bound(archive.data(), archive.size()));
      st.push_back(
          kardo_uncompress_buffer(archive.data(), archive.size(), whole.data(), whole.size(), &written, &o));
    });
    for (std::size_t i = 0; i < st.size(); ++i) EXPECT_EQ(st[i], KARDO_OK) << "call " << i;
    // One status for each push_back above, so a body that ended early, or a thread that never ran,
    // does not pass with an empty list.
    EXPECT_EQ(st.size(), 16u);
    // Statuses alone would not show wrong output, so the streamed restore and the one-block file
    // are compared by content.
    EXPECT_TRUE(restored == data);
    EXPECT_TRUE(kardo::test::read_file(dir / "small.back") == block);
  }
}

}  // namespace
