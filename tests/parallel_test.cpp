// Coding blocks on several threads changes nothing but the time taken.
#include <gtest/gtest.h>

#include <kardo/codec.h>

#include "common/byte_order.h"
#include "limited_run.h"
#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_file;
using test::run_shell;
using test::TempDir;
using test::write_file;

test::RunResult run_with_threads(const TempDir& dir, int threads, const std::string& args) {
  return run_shell(dir.path(), "KARDO_THREADS=" + std::to_string(threads) + " exec \"$KARDO\" " + args);
}

// Everything but the measured times and speeds: each line cut after its
// sizes, the time and speed lines cut after their labels.
std::string without_times(const std::string& out) {
  std::string kept;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find_first_of("\r\n", start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.rfind("Size : ", 0) == 0)
      line = line.substr(0, line.find(')') + 1);
    else if (line.rfind("Time : ", 0) == 0 || line.find(" speed : ") != std::string::npos)
      line = line.substr(0, line.find(':') + 1);
    kept += line;
    if (end < out.size()) kept += out[end];
    start = end + 1;
  }
  return kept;
}

TEST(Parallel, EveryWorkerCountWritesTheSameArchive) {
  TempDir dir;
  // Three blocks of different kinds, the last one short.
  Bytes data = test::text_bytes(33554432, 1);
  const Bytes noise = test::random_bytes(33554432, 2);
  data.insert(data.end(), noise.begin(), noise.end());
  data.insert(data.end(), 1000, 'x');
  write_file(dir / "f", data);

  // The stronger coders too (their blocks also stand alone); the last
  // archive is the one restored below.
  for (const std::string args : {"--strength=6 --verify -c f", "--strength=2 -c f", "-c f"}) {
    SCOPED_TRACE(args);
    const auto serial = run_with_threads(dir, 1, args);
    ASSERT_EQ(serial.status, 0);
    const Bytes archive = read_file(dir / "f.krd");
    EXPECT_EQ(std::count(serial.output.begin(), serial.output.end(), '\r'), 3);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      const auto r = run_with_threads(dir, threads, args);
      ASSERT_EQ(r.status, 0);
      EXPECT_TRUE(read_file(dir / "f.krd") == archive);
      EXPECT_EQ(without_times(r.output), without_times(serial.output));
    }
  }

  fs::rename(dir / "f", dir / "original");
  std::string restored_output;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const auto r = run_with_threads(dir, threads, "-u f.krd");
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(dir / "f") == data);
    if (restored_output.empty()) restored_output = without_times(r.output);
    EXPECT_EQ(without_times(r.output), restored_output);
    fs::remove(dir / "f");
  }
}

// With blocks decoded out of order, the failure reported is still the first
// one in the file, as in a serial run.
TEST(Parallel, FirstFailureInFileOrderIsReported) {
  TempDir dir;
  Bytes archive = {0xD2, 0xCC, '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto add_record = [&](const Bytes& block) {
    Bytes len(4);
    store_u32(len.data(), static_cast<std::uint32_t>(block.size()));
    archive.insert(archive.end(), len.begin(), len.end());
    archive.insert(archive.end(), block.begin(), block.end());
  };
  add_record({0x03, 'a', 'b', 'c'});
  add_record({0x05, 'a'});  // literal run past the end of its block
  add_record({0x03, 'd', 'e', 'f'});
  archive.insert(archive.end(), {0x07, 0x00});  // then a cut length
  write_file(dir / "x.krd", archive);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const auto r = run_with_threads(dir, threads, "-u x.krd");
    EXPECT_EQ(r.status, 255);
    const std::string want = "\nFunction error : uncompress\nFile is damaged.\n";
    ASSERT_GE(r.output.size(), want.size());
    EXPECT_EQ(r.output.substr(r.output.size() - want.size()), want);
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
}

// Workers that read their own blocks of a regular file: one that changes
// size as it is read (a preloaded fault resizes it just before its first
// read) gives the archive of what was read, the same as the serial one of
// those bytes; a block that cannot be read fails the run with "Can't read
// file." with one worker and with several, wherever it is, and leaves no
// archive.
TEST(Parallel, BlocksReadByTheWorkers) {
  const std::string shim =
      "ASAN_OPTIONS=${ASAN_OPTIONS}:verify_asan_link_order=0 LD_PRELOAD=" KARDO_FAULT_SHIM " ";
  const Bytes data = test::text_bytes(2 * BLOCK_SIZE + 1000, 31);
  const struct {
    const char* name;
    std::size_t size;
    long long by;
  } resized[] = {
      {"grows by more than a block", 2 * BLOCK_SIZE, static_cast<long long>(BLOCK_SIZE) + 5000},
      {"shrinks to one whole block", 2 * BLOCK_SIZE + 1000, -static_cast<long long>(BLOCK_SIZE) - 1000},
      {"shrinks within its last block", 2 * BLOCK_SIZE + 1000, -500},
  };
  for (const auto& c : resized) {
    TempDir dir;
    Bytes serial;  // the archive of the resized file, made once
    for (const char* threads : {"2", "8"}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
      write_file(dir / "f", Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.size)));
      const auto r = run_shell(dir.path(), shim + "KARDO_FAULT_RESIZE=f:" + std::to_string(c.by) +
                                               " KARDO_THREADS=" + threads + " \"$KARDO\" -c f > /dev/null");
      ASSERT_EQ(r.status, 0) << r.output;
      const Bytes read = read_file(dir / "f");
      ASSERT_EQ(read.size(), c.size + c.by) << "the file was not resized";
      if (serial.empty()) {
        write_file(dir / "g", read);
        ASSERT_EQ(run_shell(dir.path(), "KARDO_THREADS=1 \"$KARDO\" -c g > /dev/null").status, 0);
        serial = read_file(dir / "g.krd");
      }
      EXPECT_TRUE(read_file(dir / "f.krd") == serial);
    }
  }
  const std::string kRead = "Can't read file.\n";
  for (const std::size_t bad : {std::size_t{0}, BLOCK_SIZE + 100, 2 * BLOCK_SIZE + 10})
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE("unreadable at " + std::to_string(bad) + ", threads " + threads);
      TempDir dir;
      write_file(dir / "f", data);
      const auto r = run_shell(dir.path(), shim + "KARDO_FAULT_EIO_AT=f:" + std::to_string(bad) +
                                               " KARDO_THREADS=" + threads + " \"$KARDO\" -c f 2>&1");
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(test::tail(r.output, kRead.size()), kRead);
      EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"f"});
    }
}

}  // namespace
}  // namespace kardo
