// Appended archives (`cat a.krd b.krd`, `krd >> log.krd`): every reader
// restores them as the concatenation of their members' contents, checks each
// member against its own header, and reports a member cut short or damaged.
#include <kardo/kardo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

using kardo::test::Bytes;
using kardo::test::read_file;
using kardo::test::TempDir;
using kardo::test::write_file;

Bytes archive_of(const Bytes& data) {
  Bytes out(kardo_compress_buffer_bound(data.size()));
  size_t written = 0;
  EXPECT_EQ(kardo_compress_buffer(data.data(), data.size(), out.data(), out.size(), &written, nullptr),
            KARDO_OK);
  out.resize(written);
  return out;
}

// The header a writer that cannot go back (a pipe) gives: no check.
Bytes unmarked(Bytes archive) {
  for (std::size_t i : {3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15}) archive[i] = 0;
  return archive;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes cut(Bytes b, std::size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

struct Case {
  const char* name;
  Bytes archive;
  int status;     // what the C API gives
  Bytes content;  // what restores, when status is KARDO_OK
  // What the record index gives, which reads the structure only, where that
  // differs.
  int index_status = 1;
};

std::vector<Case> cases() {
  const Bytes a = kardo::test::text_bytes(100000, 1);
  // More than one block, so that a member boundary falls among blocks that
  // decode side by side.
  const Bytes b = kardo::test::text_bytes(KARDO_BLOCK_SIZE + 5000, 2);
  const Bytes ka = archive_of(a), kb = archive_of(b), empty = archive_of({});
  const std::size_t first_len = kb[16] | kb[17] << 8 | kb[18] << 16 | std::size_t{kb[19]} << 24;
  const Bytes first_record(kb.begin(), kb.begin() + static_cast<std::ptrdiff_t>(20 + first_len));
  Bytes wrong_check = kb;
  wrong_check[6] ^= 1;
  // Header-like bytes of another form (byte 3 zero, bytes 4-11 not) are a
  // record's length and body, as in an archive of one member.
  Bytes other_form = unmarked(ka);
  other_form[5] = 1;
  return {
      {"two marked", cat({ka, kb}), KARDO_OK, cat({a, b})},
      {"unmarked then marked", cat({unmarked(ka), kb}), KARDO_OK, cat({a, b})},
      {"marked then unmarked, three", cat({kb, unmarked(ka), ka}), KARDO_OK, cat({b, a, a})},
      {"empty members", cat({empty, ka, empty, unmarked(empty), kb, empty}), KARDO_OK, cat({a, b})},
      {"second check fails", cat({ka, wrong_check, ka}), KARDO_ERROR_DAMAGED, {}, KARDO_OK},
      // The first member's fault comes first in the archive.
      {"first check fails, then a member cut short",
       cat({wrong_check, cut(ka, 100)}),
       KARDO_ERROR_DAMAGED,
       {},
       KARDO_ERROR_TRUNCATED},
      {"cut in the second header", cat({ka, Bytes(kb.begin(), kb.begin() + 10)}), KARDO_ERROR_TRUNCATED, {}},
      {"cut in the second member", cat({ka, cut(kb, 100)}), KARDO_ERROR_TRUNCATED, {}},
      {"first member's last record left out", cat({first_record, ka}), KARDO_ERROR_DAMAGED, {}, KARDO_OK},
      {"another form is a record", cat({ka, other_form}), KARDO_ERROR_TRUNCATED, {}},
  };
}

int append_to(void* user, const void* data, size_t size) {
  auto* out = static_cast<Bytes*>(user);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
  return 0;
}

kardo_options with_workers(unsigned workers) {
  kardo_options o;
  kardo_options_init(&o, sizeof o);
  o.workers = workers;
  return o;
}

int through_stream(const Bytes& archive, unsigned workers, Bytes& out) {
  const kardo_options o = with_workers(workers);
  kardo_decompressor* d = kardo_decompressor_create(&o, append_to, &out);
  std::mt19937 rng(workers);
  int st = KARDO_OK;
  for (std::size_t at = 0; at < archive.size() && st == KARDO_OK;) {
    const std::size_t n =
        std::min<std::size_t>(archive.size() - at, rng() % 3 == 0 ? rng() % 40 : rng() % 300000);
    const Bytes piece(archive.begin() + static_cast<std::ptrdiff_t>(at),
                      archive.begin() + static_cast<std::ptrdiff_t>(at + n));
    st = kardo_decompressor_write(d, piece.data(), piece.size());
    at += n;
  }
  if (st == KARDO_OK) st = kardo_decompressor_finish(d);
  kardo_decompressor_free(d);
  return st;
}

int through_file(const TempDir& dir, const Bytes& archive, unsigned workers, Bytes& out) {
  write_file(dir / "in.krd", archive);
  write_file(dir / "out", {});
  const int in = ::open((dir / "in.krd").c_str(), O_RDONLY);
  const int to = ::open((dir / "out").c_str(), O_WRONLY);
  const kardo_options o = with_workers(workers);
  const int st = kardo_uncompress_file(in, to, &o);
  ::close(in);
  ::close(to);
  out = read_file(dir / "out");
  return st;
}

int through_buffer(const Bytes& archive, Bytes& out) {
  const size_t bound = kardo_uncompressed_bound(archive.data(), archive.size());
  // The bound is 0 only where the records do not add up; the reader must
  // find that out too.
  out.resize(bound != 0 ? bound : 3 * KARDO_BLOCK_SIZE);
  size_t written = 0;
  const int st =
      kardo_uncompress_buffer(archive.data(), archive.size(), out.data(), out.size(), &written, nullptr);
  out.resize(written);
  if (bound == 0 && st == KARDO_OK) return KARDO_ERROR_ARGUMENT;  // the bound was wrong
  return st;
}

TEST(Appended, EveryLibraryReader) {
  TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (unsigned workers : {1u, 4u}) {
      SCOPED_TRACE(workers);
      Bytes out;
      EXPECT_EQ(through_stream(c.archive, workers, out), c.status);
      if (c.status == KARDO_OK) {
        EXPECT_TRUE(out == c.content);
      }
      EXPECT_EQ(through_file(dir, c.archive, workers, out), c.status);
      if (c.status == KARDO_OK) {
        EXPECT_TRUE(out == c.content);
      }
    }
    Bytes out;
    EXPECT_EQ(through_buffer(c.archive, out), c.status);
    if (c.status == KARDO_OK) {
      EXPECT_TRUE(out == c.content);
    }
  }
}

ptrdiff_t read_from(void* user, uint64_t offset, void* buffer, size_t size) {
  const auto* archive = static_cast<const Bytes*>(user);
  if (offset >= archive->size()) return 0;
  const std::size_t n = std::min<std::size_t>(size, archive->size() - offset);
  std::memcpy(buffer, archive->data() + offset, n);
  return static_cast<ptrdiff_t>(n);
}

// The index finds each offset's record across members: decoding that
// record alone gives the content there.
TEST(Appended, IndexLocatesAcrossMembers) {
  std::mt19937_64 rng(5);
  Bytes block(KARDO_BLOCK_SIZE);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    kardo_index* index = nullptr;
    const int st = kardo_index_create(read_from, const_cast<Bytes*>(&c.archive), c.archive.size(), &index);
    // The index reads the structure only: a content check that fails, or
    // a record left out at a boundary, is for the readers to find.
    const int want = c.index_status == 1 ? c.status : c.index_status;
    ASSERT_EQ(st, want);
    if (c.status != KARDO_OK) {
      kardo_index_free(index);
      continue;
    }
    ASSERT_EQ(st, KARDO_OK);
    uint64_t size = 0;
    ASSERT_EQ(kardo_index_content_size(index, &size), KARDO_OK);
    EXPECT_EQ(size, c.content.size());
    std::vector<uint64_t> offsets = {0, size - 1, size, size + 5};
    for (int i = 0; i < 20; ++i) offsets.push_back(rng() % size);
    std::vector<size_t> restored(kardo_index_records(index), 0);
    for (uint64_t pos : offsets) {
      SCOPED_TRACE(pos);
      size_t record = 0;
      uint64_t start = 0;
      ASSERT_EQ(kardo_index_locate(index, pos, &record, &start), KARDO_OK);
      if (pos >= size) {
        EXPECT_EQ(record, kardo_index_records(index));
        EXPECT_EQ(start, size);
        continue;
      }
      // Each record is decoded and compared once (slow under the sanitizers).
      ASSERT_LT(record, restored.size());
      if (restored[record] == 0) {
        uint64_t at = 0;
        size_t clen = 0;
        ASSERT_EQ(kardo_index_record(index, record, &at, &clen, nullptr), KARDO_OK);
        ASSERT_EQ(
            kardo_decode_block(c.archive.data() + at, clen, block.data(), block.size(), &restored[record]),
            KARDO_OK);
        ASSERT_LE(start + restored[record], c.content.size());
        EXPECT_TRUE(std::equal(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(restored[record]),
                               c.content.begin() + static_cast<std::ptrdiff_t>(start)));
      }
      ASSERT_LE(start, pos);
      ASSERT_LT(pos - start, restored[record]);
    }
    kardo_index_free(index);
  }
}

TEST(Appended, CommandLineReaders) {
  TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    write_file(dir / "x.krd", c.archive);
    const int want = c.status == KARDO_OK ? 0 : 255;
    const int filter_want = c.status == KARDO_OK ? 0 : 1;  // as gzip -d
    std::filesystem::remove(dir / "x");
    EXPECT_EQ(kardo::test::run_kardo(dir.path(), {"-u", "x.krd"}).status, want);
    if (want == 0) {
      EXPECT_TRUE(read_file(dir / "x") == c.content);
    }
    EXPECT_EQ(kardo::test::run_kardo(dir.path(), {"-t", "x.krd"}).status, want);
    EXPECT_EQ(kardo::test::run_shell(dir.path(), "$KRDCAT x.krd > cat.out 2>/dev/null").status, filter_want);
    if (want == 0) {
      EXPECT_TRUE(read_file(dir / "cat.out") == c.content);
    }
    EXPECT_EQ(kardo::test::run_shell(dir.path(), "cat x.krd | $KRD -d > pipe.out 2>/dev/null").status,
              filter_want);
    if (want == 0) {
      EXPECT_TRUE(read_file(dir / "pipe.out") == c.content);
    }
  }
}

// What users do: a log appended to by one run after another, through a pipe
// (no check) and onto the file (with one).
TEST(Appended, LogWrittenWithAppend) {
  TempDir dir;
  write_file(dir / "a", kardo::test::text_bytes(5000, 7));
  write_file(dir / "b", kardo::test::text_bytes(70000, 8));
  const auto r =
      kardo::test::run_shell(dir.path(),
                             "$KRD < a >> log.krd && cat b | $KRD >> log.krd && $KRD < a >> log.krd && "
                             "$KRDCAT log.krd > out && cat a b a | cmp - out");
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
