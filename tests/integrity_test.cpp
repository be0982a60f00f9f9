// The content check in the header, through the real program: damage that
// keeps every record well formed is caught when the archive carries the
// check, archives without it restore as before; restore under an address-
// space limit; a failing writer behind a stalled input pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <kardo/codec.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "common/byte_order.h"
#include "format/integrity.h"
#include "limited_run.h"
#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Limits;
using test::names_in;
using test::read_file;
using test::run_limited;
using test::tail;
using test::TempDir;
using test::write_file;

const std::string kDamaged = "\nFunction error : uncompress\nFile is damaged.\n";

struct Record {
  std::size_t start;  // of its length field
  std::size_t size;   // length field and body
};

// One archive of two records, made by the program: a full block of text,
// then 3,000 random bytes, which code as literals.
class Integrity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TempDir dir;
    content_ = test::text_bytes(BLOCK_SIZE, 11);
    const Bytes noise = test::random_bytes(3000, 12);
    content_.insert(content_.end(), noise.begin(), noise.end());
    write_file(dir / "f", content_);
    ASSERT_EQ(test::run_kardo(dir.path(), {"-c", "f"}).status, 0);
    archive_ = read_file(dir / "f.krd");
    for (std::size_t at = 16; at < archive_.size();) {
      const std::size_t size = 4 + load_u32(&archive_[at]);
      records_.push_back({at, size});
      at += size;
    }
    ASSERT_EQ(records_.size(), 2u);
  }

  static Bytes content_;
  static Bytes archive_;
  static std::vector<Record> records_;
};

Bytes Integrity::content_;
Bytes Integrity::archive_;
std::vector<Record> Integrity::records_;

// Bytes 3, 14 and 15 as another writer leaves them: no mark.
void unmark(Bytes& a) { a[3] = a[14] = a[15] = 0; }

TEST_F(Integrity, DamageThatKeepsTheStructureAndArchivesWithoutCheck) {
  const Record r1 = records_[0], r2 = records_[1];
  const std::size_t literal = r2.start + 4 + 1500;  // inside the random block
  const Bytes first_block(content_.begin(), content_.begin() + BLOCK_SIZE);
  struct Case {
    std::string name;
    std::function<void(Bytes&)> change;
    int status;
    std::optional<Bytes> restored;  // the expected output, when one is expected
    bool one_byte_differs;          // instead: the content with one byte changed
  };
  std::vector<Case> cases = {
      {"a literal byte flipped", [&](Bytes& a) { a[literal] ^= 0x20; }, 255, {}, false},
      {"cut at a record boundary", [&](Bytes& a) { a.resize(r2.start); }, 255, {}, false},
      {"first record removed",
       [&](Bytes& a) {
         a.erase(a.begin() + static_cast<std::ptrdiff_t>(r1.start),
                 a.begin() + static_cast<std::ptrdiff_t>(r1.start + r1.size));
       },
       255,
       {},
       false},
      // Without the mark the same damage goes unseen: the check is all that
      // catches it.
      {"no check, a literal byte flipped",
       [&](Bytes& a) {
         unmark(a);
         a[literal] ^= 0x20;
       },
       0,
       {},
       true},
      {"no check, cut at a record boundary",
       [&](Bytes& a) {
         unmark(a);
         a.resize(r2.start);
       },
       0, first_block, false},
      {"no check, zeros in bytes 3-15",
       [](Bytes& a) {
         std::fill(a.begin() + 3, a.begin() + 12, 0);
         unmark(a);
       },
       0, content_, false},
      // Arbitrary values in 4-11 with neither part of the mark.
      {"no check, arbitrary bytes in 4-11",
       [](Bytes& a) {
         for (int i = 4; i < 12; ++i) a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x5A + i);
         a[3] = 'Y';
         a[15] = '4';
       },
       0, content_, false},
      // The whole mark over zeros in 4-11 is read as no check.
      {"no check, the mark over zeros in 4-11",
       [&](Bytes& a) {
         std::fill(a.begin() + 4, a.begin() + 12, 0);
         a[literal] ^= 0x20;
       },
       0,
       {},
       true},
      // One part of the mark is enough: a damaged byte in the other does
      // not turn the check off, and the check still passes whole content.
      {"byte 14 flipped", [](Bytes& a) { a[14] ^= 0x01; }, 0, content_, false},
  };
  // One changed byte of the mark, with one in the body, and one changed
  // byte in the hash, are damage.
  for (const std::size_t at : {3, 14, 15}) {
    for (const std::uint8_t bit : {0x01, 0x80}) {
      cases.push_back({"byte " + std::to_string(at) + " flipped with a literal",
                       [=](Bytes& a) {
                         a[at] ^= bit;
                         a[literal] ^= 0x20;
                       },
                       255,
                       {},
                       false});
    }
  }
  for (std::size_t at = 4; at < 12; ++at)
    cases.push_back(
        {"hash byte " + std::to_string(at) + " flipped", [=](Bytes& a) { a[at] ^= 0x10; }, 255, {}, false});
  for (const auto& c : cases) {
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE(c.name + ", KARDO_THREADS=" + threads);
      TempDir dir;
      Bytes a = archive_;
      c.change(a);
      write_file(dir / "x.krd", a);
      const auto r = run_limited(dir.path(), {"-u", "x.krd"}, Limits().with_threads(threads));
      EXPECT_EQ(r.status, c.status);
      if (c.status != 0) {
        EXPECT_EQ(tail(r.output, kDamaged.size()), kDamaged);
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"x.krd"}));
        continue;
      }
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"x", "x.krd"}));
      const Bytes got = read_file(dir / "x");
      if (c.restored) {
        EXPECT_TRUE(got == *c.restored);
      }
      if (c.one_byte_differs) {
        ASSERT_EQ(got.size(), content_.size());
        std::size_t diffs = 0;
        for (std::size_t i = 0; i < got.size(); ++i) diffs += got[i] != content_[i];
        EXPECT_EQ(diffs, 1u);
      }
    }
  }
}

// The forms a header's bytes are read as; where an appended archive may
// begin depends on telling kardo's own unchecked form from other bytes.
TEST(HeaderForm, EachFormFromItsBytes) {
  const auto header = [](std::string_view hex) {
    std::array<std::uint8_t, HEADER_SIZE> b{};
    for (std::size_t i = 0; i < HEADER_SIZE; ++i)
      b[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return decode_header(b);
  };
  const struct {
    const char* bytes;  // 16 bytes in hex
    HeaderForm form;
  } cases[] = {
      {"d2cc3000000000000000000000000000", HeaderForm::plain},
      {"d2cc3000000000000000000000004833", HeaderForm::plain},  // the mark's end over no hash
      {"d2cc3058000000000000000000004833", HeaderForm::unchecked},
      {"d2cc3000010000000000000000000000", HeaderForm::unchecked},
      {"d2cc3059010203040506070800004834", HeaderForm::unchecked},
      {"d2cc3058010203040506070800004833", HeaderForm::checked},
      {"d2cc3058010203040506070800004933", HeaderForm::checked},
      {"d2cc3059000000000000008000004833", HeaderForm::checked},
      {"d3cc3058010203040506070800004833", HeaderForm::not_archive},
      {"d2cc3058010203040506070801004833", HeaderForm::bad_version},
      {"d2cc3000000000000000000000010000", HeaderForm::bad_version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const ArchiveHeader h = header(c.bytes);
    EXPECT_EQ(classify_header(h), c.form);
    EXPECT_EQ(has_content_check(h), c.form == HeaderForm::checked);
  }
}

// Threaded runs take memory only for blocks that exist (a restore reads a
// record's length first and sizes its areas to it), start threads only
// once a block holds its memory, and go on with fewer blocks in flight when
// more cannot be had; so they survive the tightest address-space limit the
// serial run survives. Below it, runs fail with "Memory allocation failed",
// never a crash. A length no block can have is still reported as damage,
// not as lack of memory.
TEST(MemoryLimit, ThreadedRunsSurviveTheLimitTheSerialRunNeeds) {
#ifdef KARDO_TEST_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes need more address space than the limit";
#endif
  // Two blocks of zeros: each fills a 32 MiB input area, and its tiny record
  // decodes into a full 32 MiB again.
  TempDir dir;
  constexpr std::size_t kSize = std::size_t{2} * BLOCK_SIZE;
  {
    const int fd = ::open((dir / "z").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  ASSERT_EQ(test::run_kardo(dir.path(), {"-c", "z"}).status, 0);
  const Bytes archive = read_file(dir / "z.krd");
  fs::rename(dir / "z.krd", dir / "y.krd");
  const std::size_t second = 16 + 4 + load_u32(&archive[16]);
  ASSERT_LT(second + 4, archive.size());
  Bytes bad_length = archive;
  store_u32(&bad_length[second], 0xFFFFFFF0u);

  for (const char* mode : {"-c", "-u"}) {
    const bool compress = std::string(mode) == "-c";
    const std::string no_memory = std::string("\nFunction error : ") +
                                  (compress ? "compress" : "uncompress") + "\nMemory allocation failed\n";
    // True when the run succeeded; a run that did not must have failed
    // cleanly, with its message and nothing left behind (not a crash).
    auto run = [&](const char* threads, rlim_t limit) {
      const auto r = run_limited(dir.path(), {mode, compress ? "z" : "y.krd"},
                                 Limits().with_threads(threads).with_address_space(limit));
      if (r.status != 0) {
        EXPECT_EQ(r.status, 255) << mode << " at " << (limit >> 20) << " MiB";
        EXPECT_EQ(tail(r.output, no_memory.size()), no_memory) << mode << " at " << (limit >> 20) << " MiB";
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"y.krd", "z"}));
        return false;
      }
      const bool ok = compress ? read_file(dir / "z.krd") == archive : fs::file_size(dir / "y") == kSize;
      fs::remove(dir / (compress ? "z.krd" : "y"));
      return ok;
    };
    // The serial run's need, to a MiB.
    rlim_t lo = rlim_t{16} << 20, hi = rlim_t{1024} << 20;
    ASSERT_FALSE(run("1", lo)) << mode;
    ASSERT_TRUE(run("1", hi)) << mode;
    while (hi - lo > (rlim_t{1} << 20)) {
      const rlim_t mid = lo + (hi - lo) / 2;
      (run("1", mid) ? hi : lo) = mid;
    }
    // Just above it no thread may fit; 24 MiB above, threads fit but not a
    // second block in flight.
    for (const rlim_t limit : {hi + (rlim_t{2} << 20), hi + (rlim_t{24} << 20)}) {
      for (const char* threads : {"2", "8"}) {
        SCOPED_TRACE(std::string(mode) + ", KARDO_THREADS=" + threads + ", limit " +
                     std::to_string(limit >> 20) + " MiB");
        EXPECT_TRUE(run(threads, limit));
        if (compress) continue;
        write_file(dir / "y.krd", bad_length);
        const auto r = run_limited(dir.path(), {"-u", "y.krd"},
                                   Limits().with_threads(threads).with_address_space(limit));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(tail(r.output, kDamaged.size()), kDamaged);
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"y.krd", "z"}));
        write_file(dir / "y.krd", archive);
      }
    }
  }
}

// The input is a pipe whose producer sends a block and a little more, then
// stalls with the pipe open; writing the output fails at once (file-size
// limit). The run must end with the write error while the producer still
// holds the pipe open, not when the producer goes away, and without a
// progress line for the block it could not write.
TEST_F(Integrity, WriteFailureEndsARunWaitingOnAStalledPipe) {
  const Bytes compress_input(content_.begin(), content_.begin() + BLOCK_SIZE + 1000);
  const Bytes restore_input(archive_.begin(),
                            archive_.begin() + static_cast<std::ptrdiff_t>(records_[1].start + 2));
  const struct {
    const char* mode;
    const char* pipe;
    const Bytes& sent;
    std::string message;
    const char* progress;  // the line a block shows once it is written
  } cases[] = {
      {"-c", "p", compress_input, "\nFunction error : compress\nCan't write file.\n", "Size : "},
      {"-u", "p.krd", restore_input, "\nFunction error : uncompress\nCan't write file.\n", "Status : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const fs::path fifo = dir / c.pipe;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t producer = ::fork();
    ASSERT_GE(producer, 0);
    if (producer == 0) {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) ::_exit(1);
      for (std::size_t at = 0; at < c.sent.size();) {
        const ssize_t w = ::write(fd, c.sent.data() + at, c.sent.size() - at);
        if (w <= 0) ::_exit(1);
        at += static_cast<std::size_t>(w);
      }
      ::sleep(60);  // a bound for a broken build, not a timing assumption
      ::_exit(0);
    }
    const auto r =
        run_limited(dir.path(), {c.mode, c.pipe}, Limits().with_threads("2").with_file_size(rlim_t{1} << 20));
    int st = 0;
    const pid_t done = ::waitpid(producer, &st, WNOHANG);
    ::kill(producer, SIGKILL);
    if (done == 0) ::waitpid(producer, &st, 0);
    EXPECT_EQ(done, 0) << "kardo ended only when the producer did";
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(tail(r.output, c.message.size()), c.message);
    // The one block never reached the file, so no progress may claim it.
    EXPECT_EQ(r.output.find(c.progress), std::string::npos) << r.output;
    // Nothing is left under the output name, and no temporary file.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{c.pipe}));
  }
}

}  // namespace
}  // namespace kardo
