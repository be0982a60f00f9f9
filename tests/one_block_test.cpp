// Archives of one record are read, decoded and written at once when two or
// more workers are allowed. The serial path (one worker) reads, decodes
// and writes one after the other and serves as the reference: the restored
// bytes and the verdict on a cut or damaged archive must be the same
// whatever the worker count and the size of the reads, down to one byte at
// a time, and so must the archive compressing gives. Through the archive
// layer; through the one-block path itself, which must take the record, so
// that a fallback to another path cannot pass for it; and through the
// program for failed writes, cut records and what a failed run leaves
// behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kardo/codec_stream.h>

#include "archive/file_io.h"
#include "archive/one_block.h"
#include "archive/streams.h"
#include "common/byte_order.h"
#include "format/integrity.h"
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

// The archive written to a file and opened, and the output opened: at
// out_path, or a fresh file in dir (target).
struct RestoreFiles {
  int in;
  int out;
  std::string target;
};

RestoreFiles open_restore(const TempDir& dir, const Bytes& archive, const char* out_path) {
  write_file(dir / "a", archive);
  RestoreFiles f;
  f.in = ::open((dir / "a").c_str(), O_RDONLY);
  f.target = out_path != nullptr ? out_path : (dir / "restored").string();
  f.out = ::open(f.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  return f;
}

Outcome restore_file(const TempDir& dir, const Bytes& archive, const Way& way,
                     const char* out_path = nullptr) {
  const RestoreFiles f = open_restore(dir, archive, out_path);
  StreamOptions opt;
  opt.workers = way.workers;
  opt.read_piece = way.read_piece;
  Outcome r;
  ArchiveHeader h;
  r.status = read_header(f.in, h);
  if (r.status == Status::ok) r.status = restore_archive(f.in, f.out, h, opt, r.totals);
  ::close(f.in);
  ::close(f.out);
  if (out_path == nullptr) r.out = read_file(f.target);
  return r;
}

// The same through the one-block path alone, so that a fallback to another
// path cannot pass for it: `took` is false when that path declined the
// record. hash_ok: the content check matched the bytes the path hashed as
// it wrote them.
struct Overlapped {
  bool took = false;
  bool hash_ok = false;
  Outcome r;
};

Overlapped restore_overlapped(const TempDir& dir, const Bytes& archive, std::size_t read_piece,
                              const char* out_path = nullptr) {
  const RestoreFiles f = open_restore(dir, archive, out_path);
  StreamOptions opt;
  opt.workers = ONE_BLOCK_MIN_THREADS;
  opt.read_piece = read_piece;
  Overlapped o;
  ArchiveHeader h;
  EXPECT_EQ(read_header(f.in, h), Status::ok);
  ContentHash hash;
  std::uint64_t busy_ms = 0;
  o.r.totals.in_bytes = HEADER_SIZE;
  o.took = restore_one_block(f.in, f.out, &hash, opt, o.r.totals, busy_ms, o.r.status);
  o.hash_ok = has_content_check(h) && hash.digest() == content_check(h);
  ::close(f.in);
  ::close(f.out);
  if (out_path == nullptr) o.r.out = read_file(f.target);
  return o;
}

bool is_prefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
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

// The archive layer given `bytes` through a pipe, which the one-block
// paths never take: the stream path's archive or restored bytes.
Outcome through_pipe(const TempDir& dir, const Bytes& bytes, bool restore) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread feed([&] {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  const int out = ::open((dir / "piped").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  StreamOptions opt;
  opt.workers = 1;
  Outcome r;
  if (restore) {
    ArchiveHeader h;
    r.status = read_header(fds[0], h);
    if (r.status == Status::ok) r.status = restore_archive(fds[0], out, h, opt, r.totals);
    // Whatever was not read, so that the feeder ends.
    std::uint8_t sink[4096];
    while (::read(fds[0], sink, sizeof sink) > 0) {
    }
  } else {
    r.status = compress_archive(fds[0], out, '0', opt, r.totals);
  }
  feed.join();
  ::close(fds[0]);
  ::close(out);
  r.out = read_file(dir / "piped");
  return r;
}

// Files below the sizes where a second thread pays, and any file with one
// worker, are coded on the calling thread with areas their own size: their
// archives, restored bytes and verdicts are those of the stream path, for
// an empty file, sizes around the codec's margins and the threshold, and
// archives cut or changed.
TEST(OneBlock, CodedOnTheCallerAsTheStreamPath) {
  TempDir dir;
  std::vector<Bytes> files = contents();
  files.push_back({});
  files.push_back(test::text_bytes(ONE_BLOCK_THREAD_FROM_COMPRESS - 1, 21));
  files.push_back(test::random_bytes(ONE_BLOCK_THREAD_FROM_RESTORE - 100, 22));
  for (const Bytes& content : files) {
    SCOPED_TRACE(std::to_string(content.size()) + " bytes");
    const Outcome ref = through_pipe(dir, content, false);
    ASSERT_EQ(ref.status, Status::ok);
    Bytes cut = ref.out, changed = ref.out;
    if (cut.size() > 20) cut.resize(cut.size() - 1);
    changed[changed.size() - 1] ^= 0x21;
    for (const unsigned workers : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      const Outcome c = compress_file(dir, content, {workers, 0});
      ASSERT_EQ(c.status, Status::ok);
      EXPECT_TRUE(c.out == ref.out) << "archives differ";
      EXPECT_EQ(c.totals.in_bytes, ref.totals.in_bytes);
      EXPECT_EQ(c.totals.out_bytes, ref.totals.out_bytes);
      for (const Bytes* archive :
           {&ref.out, static_cast<const Bytes*>(&cut), static_cast<const Bytes*>(&changed)}) {
        const Outcome want = through_pipe(dir, *archive, true);
        const Outcome got = restore_file(dir, *archive, {workers, 0});
        EXPECT_EQ(got.status, want.status);
        if (want.status == Status::ok) {
          EXPECT_TRUE(got.out == want.out);
          EXPECT_EQ(got.totals.out_bytes, want.totals.out_bytes);
        }
      }
    }
  }
}

// A file compressed at offsets `skip` into its input and its output (the
// output holding `skip` bytes before), through compress_archive with `way`
// or, when `one` is not null, through the one-block path alone, so that a
// fallback to the usual path cannot pass for it: *one is false when that
// path declined.
Outcome compress_at(const TempDir& dir, const Bytes& content, std::size_t skip, const Way& way,
                    bool* one = nullptr) {
  Bytes file(skip, 'x');
  file.insert(file.end(), content.begin(), content.end());
  write_file(dir / "in", file);
  write_file(dir / "out", Bytes(skip, 'y'));
  const int in = ::open((dir / "in").c_str(), O_RDONLY);
  const int out = ::open((dir / "out").c_str(), O_RDWR);
  EXPECT_EQ(::lseek(in, static_cast<off_t>(skip), SEEK_SET), static_cast<off_t>(skip));
  EXPECT_EQ(::lseek(out, static_cast<off_t>(skip), SEEK_SET), static_cast<off_t>(skip));
  StreamOptions opt;
  opt.workers = way.workers;
  opt.read_piece = way.read_piece;
  Outcome r;
  if (one != nullptr) {
    r.totals = Progress{0, HEADER_SIZE, 0};
    *one = compress_one_block(in, out, '0', opt, r.totals, r.status);
  } else {
    r.status = compress_archive(in, out, '0', opt, r.totals);
  }
  ::close(in);
  ::close(out);
  r.out = read_file(dir / "out");
  return r;
}

// The one-block compress path gives the serial archive at every size, from
// one byte to a full block, at the edges of the encoder's progress steps
// and of its fast loop's margin, with two and three workers, reads of one
// byte up to the program's own, and at an offset in both files; and so
// does compress_archive, which must take that path.
TEST(OneBlock, CompressedAsReadIsTheSerialArchive) {
  const std::size_t step = ENCODE_PROGRESS_STEP;
  const struct {
    std::size_t size;
    bool random;
    std::size_t skip;
  } cases[] = {
      {1, false, 0},
      {5, false, 0},
      {64, false, 0},
      {65, false, 3},
      {step - 1, false, 0},
      {step, false, 0},
      {step + 1, false, 100},
      {3 * step + 17, true, 0},
      {BLOCK_SIZE - 1, false, 0},
      {BLOCK_SIZE, false, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const Bytes content = c.random ? test::random_bytes(c.size, 12) : test::text_bytes(c.size, 13);
    const Outcome ref = compress_at(dir, content, c.skip, kWays[0]);
    ASSERT_EQ(ref.status, Status::ok);
    for (const Way& way : kWays) {
      if (way.workers < ONE_BLOCK_MIN_THREADS) continue;
      // Small reads only where they stay quick.
      if ((way.read_piece == 1 && c.size > 70000) || (way.read_piece == 7 && c.size > 4 * step)) continue;
      SCOPED_TRACE(std::to_string(c.size) + " bytes at " + std::to_string(c.skip) + ", " + name(way));
      bool took = false;
      const Outcome one = compress_at(dir, content, c.skip, way, &took);
      ASSERT_TRUE(took);
      ASSERT_EQ(one.status, Status::ok);
      EXPECT_TRUE(one.out == ref.out) << "archives differ";
      EXPECT_EQ(one.totals.in_bytes, ref.totals.in_bytes);
      EXPECT_EQ(one.totals.out_bytes, ref.totals.out_bytes);
      if (way.read_piece != 0) continue;
      const Outcome all = compress_at(dir, content, c.skip, way);
      ASSERT_EQ(all.status, Status::ok);
      EXPECT_TRUE(all.out == ref.out) << "archives differ";
    }
  }
}

// The writer trails the encoder by whatever the scheduler makes of it, so a
// count published ahead of the bytes it covers would show only now and
// then: many runs over contents whose long literal runs start right after
// a match and span the encoder's progress steps (random bytes, and random
// bytes followed by text), each the serial archive.
TEST(OneBlock, CompressedAsReadIsTheSerialArchiveRunAfterRun) {
  const std::size_t step = ENCODE_PROGRESS_STEP;
  Bytes mixed = test::random_bytes(5 * step, 15);
  const Bytes text = test::text_bytes(4 * step, 16);
  mixed.insert(mixed.end(), text.begin(), text.end());
  TempDir dir;
  for (const Bytes& content : {test::random_bytes(3 * step + 17, 12), mixed}) {
    const Outcome ref = compress_at(dir, content, 0, kWays[0]);
    ASSERT_EQ(ref.status, Status::ok);
    int differ = 0;
    for (int run = 0; run < 40; ++run) {
      bool took = false;
      const Outcome one = compress_at(dir, content, 0, {2, 0}, &took);
      ASSERT_TRUE(took);
      ASSERT_EQ(one.status, Status::ok);
      if (one.out != ref.out) ++differ;
    }
    EXPECT_EQ(differ, 0) << "of 40 runs over " << content.size() << " bytes";
  }
}

// Where the one-block compress path does not apply it declines and leaves
// both files as they were (an empty file, one of more than one block, one
// worker, an output that cannot be written over); where it fails, its
// verdict is the usual path's (an input that cannot be read, an output that
// is always full).
TEST(OneBlock, CompressedAsReadDeclinesOrFailsAsUsual) {
  TempDir dir;
  const Bytes small = test::text_bytes(100000, 8);
  write_file(dir / "empty", {});
  write_file(dir / "small", small);
  write_file(dir / "big", test::text_bytes(BLOCK_SIZE + 1, 9));
  const auto open_in = [&](const char* name, int flags) { return ::open((dir / name).c_str(), flags); };
  const struct {
    const char* name;
    const char* in;
    int in_flags;
    const char* out;  // null: a pipe
    unsigned workers;
    bool took;
    Status verdict;
  } cases[] = {
      {"empty file", "empty", O_RDONLY, "out", 2, false, Status::ok},
      {"more than a block", "big", O_RDONLY, "out", 3, false, Status::ok},
      {"one worker", "small", O_RDONLY, "out", 1, false, Status::ok},
      {"output a pipe", "small", O_RDONLY, nullptr, 2, false, Status::ok},
      {"input unreadable", "small", O_WRONLY, "out", 2, true, Status::read_failed},
      {"output always full", "small", O_RDONLY, "/dev/full", 2, true, Status::write_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.out != nullptr && c.out[0] == '/' && ::access(c.out, W_OK) != 0) continue;
    for (const bool one : {true, false}) {
      const int in = open_in(c.in, c.in_flags);
      int pipe_fds[2] = {-1, -1};
      int out = -1;
      if (c.out == nullptr) {
        ASSERT_EQ(::pipe(pipe_fds), 0);
        out = pipe_fds[1];
      } else {
        out = c.out[0] == '/' ? ::open(c.out, O_WRONLY)
                              : ::open((dir / c.out).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      }
      StreamOptions opt;
      opt.workers = one ? c.workers : 1;
      Progress totals{0, HEADER_SIZE, 0};
      Status st = Status::ok;
      if (one) {
        EXPECT_EQ(compress_one_block(in, out, '0', opt, totals, st), c.took);
        if (!c.took) {
          EXPECT_EQ(::lseek(in, 0, SEEK_CUR), 0);
          if (c.out != nullptr) {
            EXPECT_EQ(::lseek(out, 0, SEEK_CUR), 0);
          }
        }
      } else if (c.took) {
        st = compress_archive(in, out, '0', opt, totals);
      }
      if (c.took) {
        EXPECT_EQ(st, c.verdict) << (one ? "one-block path" : "usual path");
      }
      ::close(in);
      ::close(out);
      if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    }
  }
}

// Writes that fail while the record is coded and written (a file-size limit
// after the encoder's first steps, halfway, at the body's last byte): the
// run says "Can't write file." and the file the output name held is kept,
// with nothing beside it, with one worker and with two. (The limit also
// caps the captured output, so none is smaller than it.)
TEST(OneBlock, WriteFailureWhileEncodingKeepsTheEarlierFile) {
  TempDir dir;
  write_file(dir / "f", test::text_bytes(3 << 20, 14));
  ASSERT_EQ(test::run_kardo(dir.path(), {"-c", "f"}).status, 0);
  const std::size_t size = read_file(dir / "f.krd").size();
  const Bytes earlier = test::to_bytes("earlier");
  const std::string kWrite = "Can't write file.\n";
  for (const std::size_t limit : {std::size_t{64} << 10, size / 2, size - 1})
    for (const char* threads : {"2", "1"}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", threads " + threads);
      write_file(dir / "f.krd", earlier);
      const auto r = test::run_limited(dir.path(), {"-c", "f"},
                                       test::Limits().with_threads(threads).with_file_size(limit));
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(test::tail(r.output, kWrite.size()), kWrite);
      EXPECT_TRUE(read_file(dir / "f.krd") == earlier);
      EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"f", "f.krd"}));
    }
}

// An archive cut at every position inside its record, and one with each of
// its bytes changed: the verdict of every way, and of the one-block path
// itself, is the serial one (cut: truncated; changed: damaged, or
// truncated where a length grew), and a record that restores at all
// restores the same bytes.
TEST(OneBlock, CutAndDamagedArchivesKeepTheirVerdicts) {
  TempDir dir;
  const Bytes content = test::text_bytes(500, 5);
  const Bytes archive = compress_file(dir, content, kWays[0]).out;
  ASSERT_EQ(archive.size(), 16 + 4 + load_u32(&archive[16])) << "one record";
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
      // The one-block path itself, past the length (a shorter length leaves
      // bytes after the record, which that path declines): what decodes but
      // fails the content check is the archive layer's "damaged".
      if (i < 16 + 4) continue;
      const Overlapped o = restore_overlapped(dir, bad, way.read_piece);
      ASSERT_TRUE(o.took);
      EXPECT_EQ(o.r.status == Status::ok && !o.hash_ok ? Status::damaged : o.r.status, ref.status);
    }
  EXPECT_GT(verdicts[static_cast<int>(Status::damaged)], 0);
  EXPECT_GT(verdicts[static_cast<int>(Status::truncated)], 0);
}

// A record cut short at every position of its body (a small one), or at a
// sample of them around the ends of its reads and at random (larger ones),
// restored by the one-block path itself, with reads of one byte up to the
// program's own sizes: it must take the record, give the serial path's
// verdict, and have written only a true beginning of the content, which
// the program then throws away. Whole, it restores the content, its check
// and its totals.
TEST(OneBlock, OverlappedPathOnEveryCut) {
  TempDir dir;
  enum class Cuts { every, few, sample };
  struct Case {
    const char* name;
    Bytes content;
    std::vector<std::size_t> pieces;
    Cuts cuts;
  };
  const Case cases[] = {
      {"small text", test::text_bytes(500, 5), {1, 0}, Cuts::every},
      {"text, read a byte at a time", test::text_bytes(70000, 8), {1}, Cuts::few},
      {"large text", test::text_bytes(3 << 20, 9), {4096, 0}, Cuts::sample},
      {"random bytes", test::random_bytes(300000, 10), {4096, 0}, Cuts::sample},
  };
  for (const Case& c : cases) {
    const Bytes archive = compress_file(dir, c.content, kWays[0]).out;
    const std::size_t clen = load_u32(&archive[16]);
    ASSERT_EQ(archive.size(), 16 + 4 + clen) << c.name << ": one record";
    // Body lengths to cut the record to.
    std::vector<std::size_t> cuts = {0, 1, clen / 2, clen - 1};
    if (c.cuts == Cuts::every) {
      cuts.clear();
      for (std::size_t n = 0; n < clen; ++n) cuts.push_back(n);
    } else if (c.cuts == Cuts::sample) {
      for (const std::size_t edge : {std::size_t{4096}, std::size_t{64} << 10, std::size_t{576} << 10})
        for (std::size_t n = edge - 2; n <= edge + 2; ++n)
          if (n < clen) cuts.push_back(n);
      std::mt19937 rng(static_cast<std::uint32_t>(clen));
      for (int i = 0; i < 16; ++i) cuts.push_back(rng() % clen);
    }
    for (const std::size_t piece : c.pieces) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
      const Overlapped whole = restore_overlapped(dir, archive, piece);
      ASSERT_TRUE(whole.took);
      ASSERT_EQ(whole.r.status, Status::ok);
      EXPECT_TRUE(whole.r.out == c.content);
      EXPECT_TRUE(whole.hash_ok);
      EXPECT_EQ(whole.r.totals.in_bytes, archive.size());
      EXPECT_EQ(whole.r.totals.out_bytes, c.content.size());
      for (const std::size_t n : cuts) {
        SCOPED_TRACE("cut to " + std::to_string(n) + " of " + std::to_string(clen));
        const Bytes cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(16 + 4 + n));
        const Status serial = restore_file(dir, cut, kWays[0]).status;
        EXPECT_EQ(serial, Status::truncated);
        const Overlapped o = restore_overlapped(dir, cut, piece);
        ASSERT_TRUE(o.took);
        EXPECT_EQ(o.r.status, serial);
        EXPECT_TRUE(is_prefix(o.r.out, c.content));
      }
    }
  }
}

// Cut records through the program: with three workers (the one-block path)
// and with one, the same message and status, and the file the output name
// held before is still there, with nothing left beside it.
TEST(OneBlock, CutRecordsKeepTheEarlierFile) {
  TempDir dir;
  write_file(dir / "f", test::text_bytes(1 << 20, 11));
  ASSERT_EQ(test::run_kardo(dir.path(), {"-c", "f"}).status, 0);
  const Bytes archive = read_file(dir / "f.krd");
  const std::size_t clen = load_u32(&archive[16]);
  ASSERT_EQ(archive.size(), 16 + 4 + clen) << "one record";
  const Bytes earlier = test::to_bytes("earlier");
  const std::string kTruncated = "File is truncated.\n";
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{64} << 10, clen / 2, clen - 1}) {
    write_file(dir / "g.krd", Bytes(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(20 + n)));
    for (const char* threads : {"3", "1"}) {
      SCOPED_TRACE("cut to " + std::to_string(n) + ", threads " + threads);
      write_file(dir / "g", earlier);
      const auto r = test::run_limited(dir.path(), {"-u", "g.krd"}, test::Limits().with_threads(threads));
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(test::tail(r.output, kTruncated.size()), kTruncated);
      EXPECT_TRUE(read_file(dir / "g") == earlier);
      EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"f", "f.krd", "g", "g.krd"}));
    }
  }
}

// Writes that fail while the block is decoded: a failed write is reported
// as such; a damaged record is still reported as damaged, and a record cut
// short as truncated. Through every way, and through the one-block path
// itself, where small reads keep the decoder waiting on the reader, so the
// first write fails while most of the block is still to be decoded.
TEST(OneBlock, WriteFailureWhileDecoding) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const Bytes content = test::text_bytes(1 << 20, 6);
  const Bytes archive = compress_file(dir, content, kWays[0]).out;
  Bytes damaged = archive;
  for (std::size_t i = damaged.size() - 8; i < damaged.size(); ++i) damaged[i] = 0xFF;
  const Bytes cut(archive.begin(), archive.end() - 1);
  const Bytes cut_damaged(damaged.begin(), damaged.end() - 1);
  const struct {
    const char* name;
    const Bytes* archive;
    Status verdict;
  } cases[] = {
      {"whole", &archive, Status::write_failed},
      {"damaged at the end", &damaged, Status::damaged},
      {"cut short", &cut, Status::truncated},
      {"damaged and cut short", &cut_damaged, Status::truncated},
  };
  for (const auto& c : cases) {
    for (const Way& way : kWays) {
      if (way.read_piece == 1) continue;  // a megabyte a byte at a time is slow and proves no more
      SCOPED_TRACE(std::string(c.name) + ", " + name(way));
      EXPECT_EQ(restore_file(dir, *c.archive, way, "/dev/full").status, c.verdict);
    }
    for (const std::size_t piece : {std::size_t{7}, std::size_t{0}}) {
      SCOPED_TRACE(std::string(c.name) + ", one-block path, reads of " + std::to_string(piece));
      const Overlapped o = restore_overlapped(dir, *c.archive, piece, "/dev/full");
      ASSERT_TRUE(o.took);
      EXPECT_EQ(o.r.status, c.verdict);
    }
  }
}

// Through the program, with a file-size limit: compressing and restoring a
// one-block file fail with "Can't write file.", leave no temporary file and
// keep the earlier file of the output name; so does a restore of an archive
// cut short.
// A file that another program writes while it is compressed (a preloaded
// fault resizes it just before it is first read): the archive holds what
// was read, the same as the serial one of those bytes. One that has grown
// past one block goes the usual way, read again from its start.
TEST(OneBlock, FileResizedWhileCompressed) {
  const struct {
    const char* name;
    std::size_t size;
    long long by;
  } cases[] = {
      {"grows past one block", BLOCK_SIZE, 5000},
      {"grows within the block", 300000, 5000},
      {"shrinks", 300000, -5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "f", test::text_bytes(c.size, 11));
    const auto r = test::run_shell(
        dir.path(), "ASAN_OPTIONS=${ASAN_OPTIONS}:verify_asan_link_order=0 LD_PRELOAD=" KARDO_FAULT_SHIM
                    " KARDO_FAULT_RESIZE=f:" +
                        std::to_string(c.by) + " KARDO_THREADS=2 \"$KARDO\" -c f > /dev/null");
    ASSERT_EQ(r.status, 0);
    const Bytes read = read_file(dir / "f");
    ASSERT_EQ(read.size(), c.size + c.by) << "the file was not resized";
    write_file(dir / "g", read);
    ASSERT_EQ(test::run_shell(dir.path(), "KARDO_THREADS=1 \"$KARDO\" -c g > /dev/null").status, 0);
    EXPECT_TRUE(read_file(dir / "f.krd") == read_file(dir / "g.krd"));
  }
}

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
