// Restore writes a block while it is still being decoded. Through the real
// program: a large block comes back whole with several workers and with one,
// and so do blocks after a short one, into a file and through a pipe (which
// gets whole 64 KiB units but for the last piece); a block that turns out
// damaged only near its end, whose first part has already been written,
// still ends as "File is damaged." with nothing left behind, even when
// writing that part failed too (the damage is what was reported before
// parts were written); a write that fails in such a part is reported as a
// write failure.
#include <gtest/gtest.h>

#include <kardo/codec.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "limited_run.h"
#include "test_support.h"

namespace kardo {
namespace {

using test::Bytes;
using test::Limits;
using test::names_in;
using test::read_file;
using test::run_limited;
using test::tail;
using test::TempDir;
using test::write_file;

const std::string kDamaged = "\nFunction error : uncompress\nFile is damaged.\n";
const std::string kWrite = "\nFunction error : uncompress\nCan't write file.\n";

// One block of 24 MiB of text, long enough to decode while parts of it are
// written, as the program archives it; and the same archive with the last
// bytes of its only record set to 0xFF, so that decoding fails only at the
// very end of the block.
class RestoreOverlap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TempDir dir;
    content_ = test::text_bytes(24 << 20, 41);
    write_file(dir / "f", content_);
    ASSERT_EQ(test::run_kardo(dir.path(), {"-c", "f"}).status, 0);
    archive_ = read_file(dir / "f.krd");
    ASSERT_EQ(16 + 4 + load_u32(&archive_[16]), archive_.size()) << "one record";
    damaged_ = archive_;
    for (std::size_t i = damaged_.size() - 8; i < damaged_.size(); ++i) damaged_[i] = 0xFF;
  }
  static Bytes content_, archive_, damaged_;
};
Bytes RestoreOverlap::content_, RestoreOverlap::archive_, RestoreOverlap::damaged_;

TEST_F(RestoreOverlap, LargeBlockRestoresWhole) {
  for (const char* threads : {"4", "1"}) {
    SCOPED_TRACE(threads);
    TempDir dir;
    write_file(dir / "f.krd", archive_);
    const auto r = run_limited(dir.path(), {"-u", "f.krd"}, Limits{}.with_threads(threads));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file(dir / "f") == content_);
  }
}

TEST_F(RestoreOverlap, FailuresWhileABlockIsWritten) {
  const struct {
    const char* name;
    const Bytes* archive;
    std::optional<rlim_t> file_size;
    const std::string& message;
  } cases[] = {
      {"damaged at the end of the block", &damaged_, std::nullopt, kDamaged},
      {"damaged, and writing fails before the damage shows", &damaged_, rlim_t{4} << 20, kDamaged},
      {"writing fails within the block", &archive_, rlim_t{4} << 20, kWrite},
  };
  for (const auto& c : cases)
    for (const char* threads : {"4", "1"}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
      TempDir dir;
      write_file(dir / "f.krd", *c.archive);
      Limits limits = Limits{}.with_threads(threads);
      if (c.file_size) limits.with_file_size(*c.file_size);
      const auto r = run_limited(dir.path(), {"-u", "f.krd"}, limits);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(tail(r.output, c.message.size()), c.message);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.krd"});
    }
}

// Here the first block is shorter (by an odd count, so that a pipe's units
// straddle blocks) and decodes slowly, and the whole block after it decodes
// fast (zeros are stored as literals), so that it is ready before the one
// ahead of it; the last block is short again. No content check (an unmarked header): the records
// come from three archives.
TEST(RestoreOverlapPlacement, BlocksAfterAShortOneAreMoved) {
  TempDir dir;
  const Bytes parts[] = {test::text_bytes((30 << 20) + 12345, 51), Bytes(BLOCK_SIZE, 0),
                         test::text_bytes(1 << 20, 52)};
  Bytes archive, content;
  for (const Bytes& part : parts) {
    write_file(dir / "p", part);
    ASSERT_EQ(test::run_kardo(dir.path(), {"-c", "p"}).status, 0);
    const Bytes one = read_file(dir / "p.krd");
    ASSERT_EQ(16 + 4 + load_u32(&one[16]), one.size()) << "one record";
    if (archive.empty()) archive.assign(one.begin(), one.begin() + 16);
    archive.insert(archive.end(), one.begin() + 16, one.end());
    content.insert(content.end(), part.begin(), part.end());
    std::filesystem::remove(dir / "p.krd");
    std::filesystem::remove(dir / "p");
  }
  archive[3] = archive[14] = archive[15] = 0;  // no content check
  write_file(dir / "f.krd", archive);
  for (const char* threads : {"4", "1"}) {
    SCOPED_TRACE(threads);
    const auto r = run_limited(dir.path(), {"-u", "f.krd"}, Limits{}.with_threads(threads));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file(dir / "f") == content);
    std::filesystem::remove(dir / "f");
    const auto piped = test::run_shell(
        dir.path(), std::string("KARDO_THREADS=") + threads + " $KARDO -u - < f.krd 2> /dev/null | cat > g");
    ASSERT_EQ(piped.status, 0) << piped.output;
    EXPECT_TRUE(read_file(dir / "g") == content);
  }
}

}  // namespace
}  // namespace kardo
