// Archives of several records restored with two or more workers: each
// record's body is read in pieces while a worker already decodes it. The
// serial path (one worker) reads each record whole first and is the
// reference: the restored bytes and the verdict on a cut, damaged or
// unwritable archive must be the same for every worker count, read size,
// kind of input (a file or a pipe) and writing thread. Also: decoding does
// start before a record is all read, and a failed write stops a run whose
// input has stalled in the middle of a record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <kardo/codec.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/file_io.h"
#include "archive/streams.h"
#include "common/byte_order.h"
#include "format/header.h"
#include "format/integrity.h"
#include "limited_run.h"
#include "test_support.h"

namespace kardo {
namespace {

using test::Bytes;
using test::read_file;
using test::TempDir;
using test::write_file;

// An archive of records made from parts, with the content check of their
// concatenation; where each record's length field starts.
struct Archive {
  Bytes bytes;
  Bytes content;
  std::vector<std::size_t> records;
};

Archive archive_of(const std::vector<Bytes>& parts) {
  Archive a;
  for (const Bytes& part : parts) a.content.insert(a.content.end(), part.begin(), part.end());
  ArchiveHeader h;
  ContentHash hash;
  hash.update(a.content);
  set_content_check(h, hash.digest());
  const auto head = encode_header(h);
  a.bytes.assign(head.begin(), head.end());
  for (const Bytes& part : parts) {
    const Bytes block = part.empty() ? Bytes{} : encode_block(part);
    std::uint8_t len[4];
    store_u32(len, static_cast<std::uint32_t>(block.size()));
    a.records.push_back(a.bytes.size());
    a.bytes.insert(a.bytes.end(), len, len + 4);
    a.bytes.insert(a.bytes.end(), block.begin(), block.end());
  }
  return a;
}

// Small records, so that reads of one byte stay quick, an empty one among
// them (it adds nothing); and records whose bodies take many of the
// program's own reads (random bytes are stored as literals, about their own
// size), with a short one between them.
const Archive& small_archive() {
  static const Archive a = archive_of({test::text_bytes(3000, 1), test::random_bytes(700, 2), Bytes{},
                                       test::text_bytes(5, 3), test::text_bytes(9000, 4)});
  return a;
}
const Archive& large_archive() {
  static const Archive a = archive_of({test::random_bytes(1300000, 5), test::text_bytes(400000, 6),
                                       test::random_bytes(700000, 7), test::text_bytes(2 << 20, 8)});
  return a;
}

struct Way {
  const char* name;
  unsigned workers;
  std::size_t read_piece;
  bool write_on_caller;
  bool pipe;  // the archive comes through a pipe
};
const Way kSerial = {"serial", 1, 0, false, false};
const Way kWays[] = {
    {"2 workers", 2, 0, false, false},
    {"4 workers, reads of 4096", 4, 4096, false, false},
    {"3 workers, writes on the caller", 3, 0, true, false},
    {"2 workers, a pipe", 2, 0, false, true},
    {"3 workers, a pipe, writes on the caller", 3, 4096, true, true},
};

struct Outcome {
  Status status = Status::ok;
  Bytes out;
};

// A pipe whose reader stops early must fail the writes, not end the test.
void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// Feeds bytes into a pipe's write end from a thread of its own, then
// closes it. What the reader leaves unread ends the feeding: the reader's
// end is closed first.
class PipeFeed {
 public:
  explicit PipeFeed(const Bytes& bytes) {
    ignore_sigpipe();
    EXPECT_EQ(::pipe(fds_), 0);
    feeder_ = std::thread([this, &bytes] {
      write_all(fds_[1], bytes.data(), bytes.size());
      ::close(fds_[1]);
    });
  }
  ~PipeFeed() {
    ::close(fds_[0]);
    feeder_.join();
  }
  int read_end() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread feeder_;
};

Outcome restore(const TempDir& dir, const Bytes& archive, const Way& way, const char* out_path = nullptr) {
  write_file(dir / "a", archive);
  const std::string target = out_path != nullptr ? out_path : (dir / "restored").string();
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int file = ::open((dir / "a").c_str(), O_RDONLY);
  std::optional<PipeFeed> feed;
  if (way.pipe) feed.emplace(archive);
  const int in = way.pipe ? feed->read_end() : file;
  StreamOptions opt;
  opt.workers = way.workers;
  opt.read_piece = way.read_piece;
  opt.write_on_caller = way.write_on_caller;
  Outcome r;
  ArchiveHeader h;
  Progress totals;
  r.status = read_header(in, h);
  if (r.status == Status::ok) r.status = restore_archive(in, out, h, opt, totals);
  feed.reset();
  ::close(file);
  ::close(out);
  if (out_path == nullptr) r.out = read_file(target);
  return r;
}

Bytes cut_to(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(RecordPieces, EveryWayRestoresTheSameBytes) {
  for (const Archive* a : {&small_archive(), &large_archive()}) {
    TempDir dir;
    const Outcome ref = restore(dir, a->bytes, kSerial);
    ASSERT_EQ(ref.status, Status::ok);
    ASSERT_TRUE(ref.out == a->content);
    std::vector<Way> ways(std::begin(kWays), std::end(kWays));
    if (a == &small_archive()) {
      ways.push_back({"2 workers, reads of 1", 2, 1, false, false});
      ways.push_back({"3 workers, reads of 7, writes on the caller", 3, 7, true, false});
    }
    for (const Way& way : ways) {
      SCOPED_TRACE(std::to_string(a->bytes.size()) + " bytes, " + way.name);
      const Outcome r = restore(dir, a->bytes, way);
      EXPECT_EQ(r.status, Status::ok);
      EXPECT_TRUE(r.out == ref.out);
    }
  }
}

// A body cut short in the first, a middle and the last record, at its
// start, after a few bytes, past the end of the program's first read, at
// the end of its second and one byte before the body's end; a length field cut short; damage in the record
// cut short, before the cut (still "truncated": the record was not all there), and damage in a whole record
// before it ("damaged": the first failure in file order).
TEST(RecordPieces, CutAndDamagedArchivesKeepTheSerialVerdicts) {
  const Archive& a = large_archive();
  struct Case {
    std::string name;
    Bytes archive;
    Status verdict;
  };
  std::vector<Case> cases;
  const auto body_of = [&](std::size_t r) { return a.records[r] + 4; };
  const auto end_of = [&](std::size_t r) {
    return r + 1 < a.records.size() ? a.records[r + 1] : a.bytes.size();
  };
  for (const std::size_t r : {std::size_t{0}, std::size_t{2}, a.records.size() - 1}) {
    const std::size_t body = body_of(r), clen = end_of(r) - body;
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{3}, (std::size_t{64} << 10) + 1, std::size_t{576} << 10, clen - 1})
      cases.push_back(
          {"record " + std::to_string(r) + " cut to " + std::to_string(n) + " of " + std::to_string(clen),
           cut_to(a.bytes, body + n), Status::truncated});
  }
  cases.push_back({"a length cut short", cut_to(a.bytes, a.records[1] + 2), Status::truncated});
  Bytes damaged_then_cut = cut_to(a.bytes, body_of(3) + 1000);
  for (std::size_t i = body_of(3); i < body_of(3) + 8; ++i) damaged_then_cut[i] = 0xFF;
  cases.push_back({"damaged in the record cut short", damaged_then_cut, Status::truncated});
  Bytes damaged_before = cut_to(a.bytes, body_of(2) + 5000);
  for (std::size_t i = end_of(1) - 8; i < end_of(1); ++i) damaged_before[i] = 0xFF;
  cases.push_back({"a damaged record before the cut", damaged_before, Status::damaged});

  // (A file cut inside its first record is one record to the program,
  // which restores it on a path of its own: the pipes then cover this one.)
  TempDir dir;
  for (const Case& c : cases) {
    const Outcome ref = restore(dir, c.archive, kSerial);
    ASSERT_EQ(ref.status, c.verdict) << c.name << ", serial";
    for (const Way& way : kWays) {
      SCOPED_TRACE(c.name + ", " + way.name);
      EXPECT_EQ(restore(dir, c.archive, way).status, c.verdict);
    }
  }
}

// Writes that fail: reported as such, unless a record before the failure
// is damaged or the archive is cut short first (the reader stops at once
// then, in file order those come first).
TEST(RecordPieces, WriteFailures) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const Archive& a = large_archive();
  Bytes damaged = a.bytes;
  // The first record said to be 8 bytes shorter: its last literals run
  // past its end, and the next length is read from them.
  store_u32(&damaged[a.records[0]], load_u32(&damaged[a.records[0]]) - 8);
  const struct {
    const char* name;
    Bytes archive;
    Status verdict;
  } cases[] = {
      {"whole", a.bytes, Status::write_failed},
      {"the first record damaged", damaged, Status::damaged},
      {"the first record cut short", cut_to(a.bytes, a.records[1] - 1), Status::truncated},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ASSERT_EQ(restore(dir, c.archive, kSerial, "/dev/full").status, c.verdict) << c.name << ", serial";
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::string(c.name) + ", " + way.name);
      EXPECT_EQ(restore(dir, c.archive, way, "/dev/full").status, c.verdict);
    }
  }
}

// Waits up to `limit` for fd to be readable (or closed); false when it is
// not by then.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Through pipes both ways: the archive's first record is sent but for its
// last part, and restored bytes must come out before any more is sent.
// Reading each record whole before decoding it would give nothing until
// the rest arrives (the feeder then sends it anyway, after a wait far
// longer than decoding needs, so that the run ends either way).
TEST(RecordPieces, DecodingStartsBeforeTheRecordIsAllRead) {
  const Archive& a = large_archive();
  const std::size_t held_back = 100000;  // of the first record's body, 1.3 MB of literals
  const std::size_t first_part = a.records[1] - held_back;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool some_out = false;
  Bytes restored;
  std::thread reader([&] {
    std::uint8_t buf[1 << 16];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      restored.insert(restored.end(), buf, buf + n);
      const std::lock_guard lock(mu);
      some_out = true;
      cv.notify_all();
    }
  });
  bool early = false;
  std::thread feeder([&] {
    write_all(in[1], a.bytes.data(), first_part);
    {
      std::unique_lock lock(mu);
      early = cv.wait_for(lock, std::chrono::seconds(30), [&] { return some_out; });
    }
    write_all(in[1], a.bytes.data() + first_part, a.bytes.size() - first_part);
    ::close(in[1]);
  });
  StreamOptions opt;
  opt.workers = 2;
  ArchiveHeader h;
  Progress totals;
  Status st = read_header(in[0], h);
  if (st == Status::ok) st = restore_archive(in[0], out[1], h, opt, totals);
  ::close(out[1]);
  feeder.join();
  reader.join();
  for (const int fd : {in[0], out[0]}) ::close(fd);
  EXPECT_EQ(st, Status::ok);
  EXPECT_TRUE(early) << "nothing was restored before the whole record was read";
  EXPECT_TRUE(restored == a.content);
}

// A write that fails while the input, a pipe, has stalled in the middle of
// a record: the run ends with the write failure, without waiting for the
// rest of the input (the feeder sends it only once the run has ended, or
// after a long wait so that a run that waits for it ends too).
TEST(RecordPieces, FailedWriteStopsARunWaitingForInput) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const Archive& a = large_archive();
  const std::size_t first_part = a.records[2] + 4 + 1000;  // two records and a bit of the third
  ignore_sigpipe();
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  bool ended_first = false;
  std::thread feeder([&] {
    write_all(in[1], a.bytes.data(), first_part);
    ended_first = readable_within(done[0], std::chrono::seconds(30));
    write_all(in[1], a.bytes.data() + first_part, a.bytes.size() - first_part);
    ::close(in[1]);
  });
  StreamOptions opt;
  opt.workers = 3;
  ArchiveHeader h;
  Progress totals;
  Status st = read_header(in[0], h);
  if (st == Status::ok) st = restore_archive(in[0], full, h, opt, totals);
  ::close(done[1]);
  ::close(in[0]);  // the feeder's last writes then fail instead of waiting
  feeder.join();
  for (const int fd : {full, done[0]}) ::close(fd);
  EXPECT_EQ(st, Status::write_failed);
  EXPECT_TRUE(ended_first) << "the run waited for the rest of the input";
}

// Through the program: a multi-record archive cut short inside a record,
// with three workers and with one, fails with "File is truncated." and
// leaves the file the output name held before, with nothing beside it.
TEST(RecordPieces, CutArchivesKeepTheEarlierFile) {
  const Archive& a = large_archive();
  TempDir dir;
  const Bytes earlier = test::to_bytes("earlier");
  const std::string kTruncated = "File is truncated.\n";
  for (const std::size_t at : {a.records[0] + 4 + 70000, a.records[2] + 4 + 1000, a.bytes.size() - 1}) {
    write_file(dir / "g.krd", cut_to(a.bytes, at));
    for (const char* threads : {"3", "1"}) {
      SCOPED_TRACE("cut at " + std::to_string(at) + ", threads " + threads);
      write_file(dir / "g", earlier);
      const auto r = test::run_limited(dir.path(), {"-u", "g.krd"}, test::Limits().with_threads(threads));
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(test::tail(r.output, kTruncated.size()), kTruncated);
      EXPECT_TRUE(read_file(dir / "g") == earlier);
      EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"g", "g.krd"}));
    }
  }
}

}  // namespace
}  // namespace kardo
