// A whole archive from arbitrary bytes, restored through the archive layer
// between two memory files. The first 16 bytes stand for the header, which
// the front end has checked before restore_archive runs (magic and
// version are not looked at here); its level byte picks 1 to 4 workers in
// bits 0-1 and, in bits 2-4, the size of the reads of an archive's only
// record, which three or more workers decode while it is read (one byte at
// a time up to the program's own size); its content check applies when it
// carries one.
//
// Checked: a success means the records (and the headers of appended
// members) were framed right up to the end of the file, the output is the
// concatenation of the blocks, each decoded on its own, and each member's
// part matches its content check if it has one; a failure names a cause
// that the bytes bear out.
#include <kardo/codec.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "archive/streams.h"
#include "common/byte_order.h"
#include "format/block_record.h"
#include "format/header.h"
#include "format/integrity.h"
#include "fuzz_support.h"

namespace {

using namespace kardo;

int in_fd = -1;
int out_fd = -1;

// The checks' own decodes; each starts from a cleared table.
DecodeContext& check_context() {
  static DecodeContext ctx;
  FUZZ_CHECK(ctx.valid());
  return ctx;
}

enum class Framing { whole, cut, too_long };

struct Record {
  std::size_t pos;
  std::size_t len;
  std::size_t member;
};

// Where a record is expected: whether these bytes may begin an appended
// member's header, and whether its 16 bytes do (magic, version 0, and no
// check with bytes 3-11 zero, or "X" in byte 3 and a check not all zero).
bool may_be_member(const std::uint8_t* p) {
  return p[0] == 0xD2 && p[1] == 0xCC && (p[3] == 0 || p[3] == 'X');
}
bool member_header(const std::uint8_t* p) {
  bool zero = true;
  for (int i = 4; i < 12; ++i) zero = zero && p[i] == 0;
  return may_be_member(p) && p[12] == 0 && p[13] == 0 && (p[3] == 0 ? zero : !zero);
}

// How the records after the header divide the file, read independently of
// the code under test; members holds the offset of each member's header.
Framing framing_of(const std::uint8_t* data, std::size_t size, std::vector<Record>& records,
                   std::vector<std::size_t>& members) {
  std::size_t pos = HEADER_SIZE;
  members.push_back(0);
  while (pos < size) {
    if (size - pos < RECORD_LENGTH_SIZE) return Framing::cut;
    if (may_be_member(data + pos)) {
      if (size - pos < HEADER_SIZE) return Framing::cut;
      if (member_header(data + pos)) {
        members.push_back(pos);
        pos += HEADER_SIZE;
        continue;
      }
    }
    const std::size_t len = load_u32(data + pos);
    pos += RECORD_LENGTH_SIZE;
    if (len > MAX_RECORD_SIZE) return Framing::too_long;
    if (size - pos < len) return Framing::cut;
    records.push_back({pos, len, members.size() - 1});
    pos += len;
  }
  return Framing::whole;
}

ArchiveHeader header_at(const std::uint8_t* p) {
  return decode_header(std::span<const std::uint8_t, HEADER_SIZE>(p, HEADER_SIZE));
}

void rewind(int fd, std::size_t to) {
  FUZZ_CHECK(::lseek(fd, static_cast<off_t>(to), SEEK_SET) == static_cast<off_t>(to));
}

bool all_blocks_decode(const std::uint8_t* data, const std::vector<Record>& records) {
  static const fuzz::GuardedArea area(BLOCK_SIZE);
  for (const auto& [pos, len, member] : records)
    if (decode_block({data + pos, len}, area.tail(BLOCK_SIZE), check_context()).status != DecodeStatus::ok)
      return false;
  return true;
}

// The output of a successful run, checked block by block against
// decode_block on each record alone, and each member against its check.
void check_output(const std::uint8_t* data, const std::vector<Record>& records,
                  const std::vector<std::size_t>& members) {
  static const fuzz::GuardedArea area(BLOCK_SIZE);
  const auto block = area.tail(BLOCK_SIZE);
  std::vector<std::uint8_t> got;
  off_t at = 0;
  std::size_t next = 0;
  for (std::size_t m = 0; m < members.size(); ++m) {
    ContentHash hash;
    FUZZ_CHECK(hash.valid());
    for (; next < records.size() && records[next].member == m; ++next) {
      const auto& [pos, len, member] = records[next];
      const DecodeResult r = decode_block({data + pos, len}, block, check_context());
      FUZZ_CHECK(r.status == DecodeStatus::ok);
      if (r.size == 0) continue;  // an empty record is allowed and adds nothing
      got.resize(r.size);
      FUZZ_CHECK(::pread(out_fd, got.data(), r.size, at) == static_cast<ssize_t>(r.size));
      FUZZ_CHECK(std::memcmp(got.data(), block.data(), r.size) == 0);
      hash.update(got);
      at += static_cast<off_t>(r.size);
    }
    const ArchiveHeader h = header_at(data + members[m]);
    if (has_content_check(h)) FUZZ_CHECK(hash.digest() == content_check(h));
  }
  FUZZ_CHECK(::lseek(out_fd, 0, SEEK_END) == at);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Progress and statistics lines would drown the fuzzer's own output.
  FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
  in_fd = ::memfd_create("archive", MFD_CLOEXEC);
  out_fd = ::memfd_create("restored", MFD_CLOEXEC);
  FUZZ_CHECK(in_fd >= 0 && out_fd >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < HEADER_SIZE) return 0;
  FUZZ_CHECK(::ftruncate(in_fd, 0) == 0 && ::ftruncate(out_fd, 0) == 0);
  FUZZ_CHECK(::pwrite(in_fd, data, size, 0) == static_cast<ssize_t>(size));
  rewind(in_fd, HEADER_SIZE);
  rewind(out_fd, 0);

  const ArchiveHeader h = decode_header(std::span<const std::uint8_t, HEADER_SIZE>(data, HEADER_SIZE));
  StreamOptions opt;
  opt.workers = 1 + (data[2] & 3u);
  static constexpr std::size_t kReadPieces[8] = {0, 1, 2, 3, 7, 64, 1000, 4096};
  opt.read_piece = kReadPieces[data[2] >> 2 & 7u];
  Progress totals;
  const Status st = restore_archive(in_fd, out_fd, h, opt, totals);

  std::vector<Record> records;
  std::vector<std::size_t> members;
  const Framing framing = framing_of(data, size, records, members);
  if (st == Status::ok) {
    FUZZ_CHECK(framing == Framing::whole);
    check_output(data, records, members);
    FUZZ_CHECK(totals.in_bytes == size);
    return 0;
  }
  // A cut record may come after a damaged one, which is reported first.
  if (framing == Framing::cut)
    FUZZ_CHECK(st == Status::truncated || st == Status::damaged);
  else
    FUZZ_CHECK(st == Status::damaged);
  // Whole framing fails only for a block that is damaged on its own, or
  // for content that does not match a member's check.
  bool checked = false;
  for (const std::size_t m : members) checked = checked || has_content_check(header_at(data + m));
  if (framing == Framing::whole) FUZZ_CHECK(!all_blocks_decode(data, records) || checked);
  return 0;
}
