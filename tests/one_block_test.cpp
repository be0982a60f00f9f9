// Archives of one record are read, decoded and written at once when two or
// more workers are allowed. The serial path (one worker) reads, decodes
// and writes one after the other and serves as the reference: the restored
// bytes and the verdict on a cut or damaged archive must be the same
// whatever the worker count and the size of the reads, down to one byte at
// a time, and so must the archive compressing gives. Through the archive
// layer, and through the program for failed writes and for what a failed
// run leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/le.h"
#include "archive/streams.h"
#include "limited_run.h"
#include "test_support.h"

namespace kardo {
namespace {

using test::Bytes;
using test::read_file;
using test::TempDir;
using test::write_file;

struct Way {
  unsigned workers;
  std::size_t read_piece;
};
// One worker is the serial reference; then reads of one byte, of a few, and
// of the sizes the program picks, with the decoder and the caller alone
// (two workers) or with CPUs to spare.
const Way kWays[] = {{1, 0}, {2, 1}, {3, 7}, {4, 4096}, {3, 0}, {2, 0}};

struct Outcome {
  Status status = Status::ok;
  Bytes out;
  Progress totals;
};

Outcome compress_file(const TempDir& dir, const Bytes& content, const Way& way) {
  write_file(dir / "in", content);
  const int in = ::open((dir / "in").c_str(), O_RDONLY);
  const int out = ::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  StreamOptions opt;
  opt.workers = way.workers;
  Outcome r;
  r.status = compress_archive(in, out, '0', opt, r.totals);
  ::close(in);
  ::close(out);
  r.out = read_file(dir / "out");
  return r;
}

Outcome restore_file(const TempDir& dir, const Bytes& archive, const Way& way,
                     const char* out_path = nullptr) {
  write_file(dir / "a", archive);
  const int in = ::open((dir / "a").c_str(), O_RDONLY);
  const std::string target = out_path != nullptr ? out_path : (dir / "restored").string();
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  StreamOptions opt;
  opt.workers = way.workers;
  opt.read_piece = way.read_piece;
  Outcome r;
  ArchiveHeader h;
  r.status = read_header(in, h);
  if (r.status == Status::ok) r.status = uncompress_archive(in, out, h, opt, r.totals);
  ::close(in);
  ::close(out);
  if (out_path == nullptr) r.out = read_file(target);
  return r;
}

std::string name(const Way& w) { return std::to_string(w.workers) + " / " + std::to_string(w.read_piece); }

// Sizes around the codec's fast-loop margin and the program's read sizes,
// and random bytes that make one long literal run.
std::vector<Bytes> contents() {
  std::vector<Bytes> c;
  for (std::size_t n : {1u, 4u, 5u, 64u, 65u, 300u, 70000u, 300000u})
    c.push_back(test::text_bytes(n, static_cast<std::uint32_t>(n)));
  c.push_back(test::random_bytes(200000, 3));
  return c;
}

TEST(OneBlock, SameArchiveAndContentEveryWay) {
  for (const Bytes& content : contents()) {
    TempDir dir;
    const Outcome ref = compress_file(dir, content, kWays[0]);
    ASSERT_EQ(ref.status, Status::ok);
    for (const Way& way : kWays) {
      // One byte at a time only where that stays quick.
      if (way.read_piece == 1 && content.size() > 70000) continue;
      SCOPED_TRACE(std::to_string(content.size()) + " bytes, " + name(way));
      const Outcome c = compress_file(dir, content, way);
      ASSERT_EQ(c.status, Status::ok);
      EXPECT_TRUE(c.out == ref.out) << "archives differ";
      EXPECT_EQ(c.totals.in_bytes, content.size());
      EXPECT_EQ(c.totals.out_bytes, ref.out.size());
      const Outcome u = restore_file(dir, ref.out, way);
      ASSERT_EQ(u.status, Status::ok);
      EXPECT_TRUE(u.out == content);
      EXPECT_EQ(u.totals.out_bytes, content.size());
      EXPECT_EQ(u.totals.in_bytes, ref.out.size());
    }
  }
}

// An archive cut at every position inside its record, and one with each of
// its bytes changed: the verdict of every way is the serial one (cut:
// truncated; changed: damaged, or truncated where a length grew), and a
// record that restores at all restores the same bytes.
TEST(OneBlock, CutAndDamagedArchivesKeepTheirVerdicts) {
  TempDir dir;
  const Bytes content = test::text_bytes(500, 5);
  const Bytes archive = compress_file(dir, content, kWays[0]).out;
  ASSERT_EQ(archive.size(), 16 + 4 + get_le32(&archive[16])) << "one record";
  int verdicts[8] = {};
  for (std::size_t len = 16 + 4; len < archive.size(); ++len) {
    const Bytes cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(len));
    // The serial reference, and reads of one byte or of the program's sizes.
    for (const Way& way : {kWays[0], len % 2 != 0 ? kWays[1] : kWays[4]}) {
      SCOPED_TRACE(std::to_string(len) + ", " + name(way));
      EXPECT_EQ(restore_file(dir, cut, way).status, Status::truncated);
    }
  }
  for (std::size_t i = 16; i < archive.size(); ++i)
    for (const std::uint8_t change : {0x01, 0x80}) {
      Bytes bad = archive;
      bad[i] ^= change;
      const Outcome ref = restore_file(dir, bad, kWays[0]);
      ++verdicts[static_cast<int>(ref.status)];
      const Way& way = i % 2 != 0 ? kWays[2] : kWays[4];
      SCOPED_TRACE(std::to_string(i) + ", " + name(way));
      const Outcome r = restore_file(dir, bad, way);
      EXPECT_EQ(r.status, ref.status);
      if (r.status == Status::ok && ref.status == Status::ok) {
        EXPECT_TRUE(r.out == ref.out);
      }
    }
  EXPECT_GT(verdicts[static_cast<int>(Status::damaged)], 0);
  EXPECT_GT(verdicts[static_cast<int>(Status::truncated)], 0);
}

// Writes that fail while the block is decoded: a failed write is reported
// as such; a damaged record is still reported as damaged.
TEST(OneBlock, WriteFailureWhileDecoding) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const Bytes content = test::text_bytes(1 << 20, 6);
  const Bytes archive = compress_file(dir, content, kWays[0]).out;
  Bytes damaged = archive;
  for (std::size_t i = damaged.size() - 8; i < damaged.size(); ++i) damaged[i] = 0xFF;
  for (const Way& way : kWays) {
    if (way.read_piece == 1) continue;  // a megabyte a byte at a time is slow and proves no more
    SCOPED_TRACE(name(way));
    EXPECT_EQ(restore_file(dir, archive, way, "/dev/full").status, Status::write_failed);
    EXPECT_EQ(restore_file(dir, damaged, way, "/dev/full").status, Status::damaged);
  }
}

// Through the program, with a file-size limit: compressing and restoring a
// one-block file fail with "Can't write file.", leave no temporary file and
// keep the earlier file of the output name; so does a restore of an archive
// cut short.
TEST(OneBlock, FailedRunsKeepTheEarlierFile) {
  TempDir dir;
  const Bytes content = test::text_bytes(2 << 20, 7);
  write_file(dir / "f", content);
  ASSERT_EQ(test::run_kardo(dir.path(), {"-c", "f"}).status, 0);
  const Bytes archive = read_file(dir / "f.krd");
  const Bytes earlier = test::to_bytes("earlier");
  const auto limited = test::Limits().with_threads("3").with_file_size(archive.size() / 2);
  const std::string kWrite = "Can't write file.\n";

  write_file(dir / "f.krd", earlier);
  auto r = test::run_limited(dir.path(), {"-c", "f"}, limited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(test::tail(r.output, kWrite.size()), kWrite);
  EXPECT_TRUE(read_file(dir / "f.krd") == earlier);

  write_file(dir / "g.krd", archive);
  write_file(dir / "g", earlier);
  r = test::run_limited(dir.path(), {"-u", "g.krd"}, limited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(test::tail(r.output, kWrite.size()), kWrite);
  EXPECT_TRUE(read_file(dir / "g") == earlier);

  write_file(dir / "g.krd", Bytes(archive.begin(), archive.end() - 1000));
  r = test::run_limited(dir.path(), {"-u", "g.krd"}, test::Limits().with_threads("3"));
  const std::string kTruncated = "File is truncated.\n";
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(test::tail(r.output, kTruncated.size()), kTruncated);
  EXPECT_TRUE(read_file(dir / "g") == earlier);
  EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"f", "f.krd", "g", "g.krd"}));
}

}  // namespace
}  // namespace kardo
