#include <kardo/codec.h>

#include <algorithm>
#include <array>

#include "block_record.h"
#include "buffer.h"
#include "file_io.h"
#include "header.h"
#include "integrity.h"
#include "le.h"
#include "pipeline.h"
#include "platform/platform.h"
#include "stack_room.h"
#include "streams.h"
#include "workers.h"

namespace kardo {
namespace {

struct Slot {
  ByteBuffer in;
  // The length goes in front of the block so that a record is one write.
  ByteBuffer record;
  std::size_t n = 0;
  std::size_t clen = 0;

  // Taken when the slot is first used, so slots a short input never needs
  // cost nothing.
  bool allocate() {
    if (in.empty()) in = ByteBuffer(BLOCK_SIZE);
    if (record.empty()) record = ByteBuffer(RECORD_LENGTH_SIZE + MAX_RECORD_SIZE);
    if (in.empty() || record.empty()) {
      in = ByteBuffer();
      record = ByteBuffer();
      return false;
    }
    return true;
  }
};

// The reading thread sees the content in file order, so it keeps the hash.
FillResult fill(const Input& input, Slot& s, ContentHash& hash, Status& status) {
  if (!s.allocate()) {
    status = Status::no_memory;
    return FillResult::retry;
  }
  std::size_t n = 0;
  while (n < BLOCK_SIZE) {
    const std::size_t want = std::min(HASH_PIECE, BLOCK_SIZE - n);
    const std::ptrdiff_t got = input.read_full(s.in.data() + n, want);
    if (got < 0) {
      status = Status::read_failed;
      return FillResult::error;
    }
    hash.update({s.in.data() + n, static_cast<std::size_t>(got)});
    n += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < want) break;
  }
  s.n = n;
  return n == 0 ? FillResult::end : FillResult::block;
}

void code(Slot& s) {
  s.clen = encode_block({s.in.data(), s.n}, {s.record.data() + RECORD_LENGTH_SIZE, MAX_RECORD_SIZE});
  put_le32(s.record.data(), static_cast<std::uint32_t>(s.clen));
}

// Blocks in flight are worth a slot each only up to the number the file has.
std::size_t blocks_left(int input) {
  platform::FileInfo info;
  if (!platform::file_info(input, info) || info.kind != platform::FileKind::regular) return SIZE_MAX;
  const std::int64_t at = platform::tell(input);
  if (at < 0 || static_cast<std::uint64_t>(at) > info.size) return SIZE_MAX;
  const std::uint64_t left = info.size - static_cast<std::uint64_t>(at);
  const std::uint64_t blocks = (left + BLOCK_SIZE - 1) / BLOCK_SIZE;
  return blocks < SIZE_MAX ? static_cast<std::size_t>(blocks) : SIZE_MAX;
}

}  // namespace

Status compress_archive(int in, int out, std::uint8_t level, const StreamOptions& opt, Progress& totals) {
  totals = Progress{0, HEADER_SIZE, 0};
  reserve_stack_room();
  ArchiveHeader h;
  h.level = level;
  // Room for the header, which is written over these zeros once every
  // record is. Writing them rather than seeking past them also serves
  // devices such as /dev/null, where every seek reports offset 0. An
  // output that cannot go back gets the header itself, without the check.
  const std::int64_t start = opt.header_first ? 0 : platform::tell(out);
  const std::array<std::uint8_t, HEADER_SIZE> room = opt.header_first ? encode_header(h) : decltype(room){};
  if (start < 0 || !write_all(out, room.data(), room.size())) return Status::write_failed;
  ContentHash hash;
  if (!hash.valid()) return Status::no_memory;

  const std::size_t blocks = blocks_left(in);
  unsigned workers = workers_for(opt.workers);
  if (workers > blocks) workers = static_cast<unsigned>(blocks);
  std::vector<Slot> slots(workers > 1 ? std::min<std::size_t>(workers + 1, blocks) : 1);

  // Set by the reading and the writing thread respectively.
  Status fill_status = Status::ok, drain_status = Status::ok;
  std::atomic<bool> cancel{false};
  const Input input(in, &cancel);
  const auto fill_one = [&](Slot& s) { return fill(input, s, hash, fill_status); };
  const auto drain_one = [&](Slot& s, std::uint64_t busy) {
    if (!write_all(out, s.record.data(), RECORD_LENGTH_SIZE + s.clen)) {
      drain_status = Status::write_failed;
      return false;
    }
    totals.in_bytes += s.n;
    totals.out_bytes += s.clen + RECORD_LENGTH_SIZE;
    totals.busy_ms = busy;
    if (opt.on_block) opt.on_block(totals);
    return true;
  };
  std::uint64_t busy_ms = 0;
  const PipelineEnd end =
      slots.size() == 1 ? run_serial(slots[0], fill_one, code, drain_one, busy_ms)
                        : run_pipeline<Slot>(slots, workers, fill_one, code, drain_one, cancel, busy_ms);
  totals.busy_ms = busy_ms;
  if (end == PipelineEnd::fill_failed) return fill_status;
  if (end == PipelineEnd::drain_failed) return drain_status;

  if (opt.header_first) return Status::ok;
  set_content_check(h, hash.digest());
  const auto bytes = encode_header(h);
  if (!platform::write_all_at(out, bytes.data(), bytes.size(), start)) return Status::write_failed;
  return Status::ok;
}

}  // namespace kardo
