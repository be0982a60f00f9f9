// The restore engine fed an archive in pieces of random sizes through its
// push entry (the C API's decompressor), against the same engine reading a
// descriptor (restore_archive) with another worker count and read size.
//
// Byte 0 drives the run: bits 0-1 pick 1 to 4 workers for the pushed run,
// bit 2 keeps the archive's magic and version as they are (otherwise valid
// ones are put in, so that most inputs get past the header), bits 3-7 seed
// the piece sizes, the descriptor run's worker count (1 to 3) and its read
// size. Each pushed piece is copied into a heap block of exactly its size,
// so a read past it is caught.
//
// Checked: both give the same status, and on success the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "archive/file_io.h"
#include "archive/restore_engine.h"
#include "archive/streams.h"
#include "common/byte_order.h"
#include "format/header.h"
#include "fuzz_support.h"

namespace {

using namespace kardo;

int in_fd = -1;
int out_fd = -1;

Status file_restore(const std::vector<std::uint8_t>& archive, unsigned workers, std::size_t read_piece,
                    std::vector<std::uint8_t>& restored) {
  FUZZ_CHECK(::ftruncate(in_fd, 0) == 0 && ::ftruncate(out_fd, 0) == 0);
  FUZZ_CHECK(::pwrite(in_fd, archive.data(), archive.size(), 0) == static_cast<ssize_t>(archive.size()));
  FUZZ_CHECK(::lseek(in_fd, 0, SEEK_SET) == 0 && ::lseek(out_fd, 0, SEEK_SET) == 0);
  ArchiveHeader h;
  Status st = read_header(in_fd, h);
  if (st != Status::ok) return st;
  StreamOptions opt;
  opt.workers = workers;
  opt.read_piece = read_piece;
  Progress totals;
  st = restore_archive(in_fd, out_fd, h, opt, totals);
  const off_t size = ::lseek(out_fd, 0, SEEK_END);
  FUZZ_CHECK(size >= 0);
  restored.resize(static_cast<std::size_t>(size));
  FUZZ_CHECK(::pread(out_fd, restored.data(), restored.size(), 0) == size);
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  in_fd = ::memfd_create("archive", MFD_CLOEXEC);
  out_fd = ::memfd_create("restored", MFD_CLOEXEC);
  FUZZ_CHECK(in_fd >= 0 && out_fd >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  std::vector<std::uint8_t> archive(data + 1, data + size);
  if ((control & 4) == 0 && archive.size() >= HEADER_SIZE) {
    store_u16(&archive[0], ARCHIVE_MAGIC);
    store_u16(&archive[12], 0);
  }

  StreamOptions opt;
  opt.workers = 1 + (control & 3u);
  std::vector<std::uint8_t> streamed;
  RestoreEngine d(opt, [&](const std::uint8_t* p, std::size_t n) {
    streamed.insert(streamed.end(), p, p + n);
    return true;
  });
  std::minstd_rand rng(control >> 3);
  Status st = Status::ok;
  for (std::size_t at = 0; at < archive.size() && st == Status::ok;) {
    const std::size_t n = std::min<std::size_t>(archive.size() - at, rng() % 64 == 0 ? 0 : 1 + rng() % 300);
    const std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[n == 0 ? 1 : n]);
    if (n != 0) std::memcpy(piece.get(), archive.data() + at, n);
    st = d.write({piece.get(), n});
    at += n;
  }
  if (st == Status::ok) st = d.finish();

  // Small reads, so that the bodies of small records come in pieces too.
  const unsigned file_workers = 1 + static_cast<unsigned>(rng() % 3);
  const std::size_t read_piece = rng() % 2 == 0 ? 0 : 1 + rng() % 64;
  std::vector<std::uint8_t> restored;
  const Status expected = file_restore(archive, file_workers, read_piece, restored);
  FUZZ_CHECK(st == expected);
  if (st == Status::ok) FUZZ_CHECK(streamed == restored);
  return 0;
}
