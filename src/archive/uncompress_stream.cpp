#include <kardo/codec.h>

#include <algorithm>

#include "block_record.h"
#include "buffer.h"
#include "file_io.h"
#include "integrity.h"
#include "le.h"
#include "pipeline.h"
#include "stack_room.h"
#include "streams.h"
#include "workers.h"

namespace kardo {
namespace {

struct Slot {
  // Both grow to the largest record this slot has held, never shrink.
  ByteBuffer comp;
  ByteBuffer out;
  std::size_t clen = 0;
  DecodeResult result{DecodeStatus::ok, 0};
  // How much of out the decoder has made final; the writer may write that
  // much before the block is whole. Then how much it has written, and
  // whether one of those writes failed.
  std::atomic<std::size_t> ready{0};
  std::size_t written = 0;
  bool part_failed = false;

  // Areas for a record of clen bytes: only as much output as such a record
  // can decode to.
  bool fit(std::size_t len) {
    const std::size_t out_size = max_decoded_size(len);
    if (comp.size() < len) {
      comp = ByteBuffer();
      comp = ByteBuffer(len);
    }
    if (out.size() < out_size) {
      out = ByteBuffer();
      out = ByteBuffer(out_size);
    }
    if ((len != 0 && comp.empty()) || (out_size != 0 && out.empty())) {
      comp = ByteBuffer();
      out = ByteBuffer();
      return false;
    }
    return true;
  }
};

// Reads records on the calling thread. A record's length is read, and
// checked, before any memory is taken for it; when a slot cannot get its
// areas the length is kept for the next slot.
class RecordReader {
 public:
  explicit RecordReader(const Input& input) : input_(input) {}

  FillResult fill(Slot& s) {
    if (!pending_) {
      std::uint8_t len[RECORD_LENGTH_SIZE];
      const ssize_t got = input_.read_full(len, sizeof len);
      if (got == 0) return FillResult::end;
      if (got < 0) return fail(Status::read_failed);
      if (got != static_cast<ssize_t>(sizeof len)) return fail(Status::truncated);
      clen_ = get_le32(len);
      if (clen_ > MAX_RECORD_SIZE) return fail(Status::damaged);
      pending_ = true;
    }
    if (!s.fit(clen_)) {
      status = Status::no_memory;
      return FillResult::retry;
    }
    pending_ = false;
    s.clen = clen_;
    s.ready.store(0, std::memory_order_relaxed);
    s.written = 0;
    s.part_failed = false;
    const ssize_t body = input_.read_full(s.comp.data(), s.clen);
    if (body < 0) return fail(Status::read_failed);
    if (body != static_cast<ssize_t>(s.clen)) return fail(Status::truncated);
    return FillResult::block;
  }

  Status status = Status::ok;

 private:
  FillResult fail(Status st) {
    status = st;
    return FillResult::error;
  }

  const Input& input_;
  bool pending_ = false;
  std::size_t clen_ = 0;
};

void code(Slot& s) {
  s.result = decode_block({s.comp.data(), s.clen}, {s.out.data(), s.out.size()}, &s.ready);
}

}  // namespace

Status read_header(int in, ArchiveHeader& h) {
  std::uint8_t bytes[HEADER_SIZE];
  const ssize_t got = read_full(in, bytes, HEADER_SIZE);
  if (got < 0) return Status::read_failed;
  if (got < static_cast<ssize_t>(HEADER_SIZE)) return Status::not_archive;
  h = decode_header(std::span<const std::uint8_t, HEADER_SIZE>(bytes));
  if (h.magic != ARCHIVE_MAGIC) return Status::not_archive;
  if (h.version != 0) return Status::bad_version;
  return Status::ok;
}

Status uncompress_archive(int in, int out, const ArchiveHeader& h, const StreamOptions& opt,
                          Progress& totals) {
  totals = Progress{HEADER_SIZE, 0, 0};
  reserve_stack_room();
  const bool check = has_content_check(h);
  // The writing thread sees the restored content in file order, so it
  // keeps the hash.
  ContentHash hash;
  if (check && !hash.valid()) return Status::no_memory;

  std::atomic<bool> cancel{false};
  const Input input(in, &cancel);
  RecordReader reader(input);
  Status drain_status = Status::ok;
  const auto fill_one = [&](Slot& s) { return reader.fill(s); };
  // Writes s.out from s.written to end, hashing it on the way.
  const auto write_to = [&](Slot& s, std::size_t end) {
    for (std::size_t at = s.written; at < end; at += HASH_PIECE) {
      const std::size_t n = std::min(HASH_PIECE, end - at);
      if (!write_all(out, s.out.data() + at, n)) return false;
      if (check) hash.update({s.out.data() + at, n});
      s.written = at + n;
    }
    return true;
  };
  // While the block decodes. A failed write is reported only once the
  // block has decoded: a damaged block is reported as damaged, as when
  // nothing of it is written before it is whole.
  const auto drain_part = [&](Slot& s) {
    if (!s.part_failed && !write_to(s, s.ready.load(std::memory_order_acquire)))
      s.part_failed = true;
  };
  const auto drain_one = [&](Slot& s, std::uint64_t busy) {
    if (s.result.status != DecodeStatus::ok) {
      drain_status = Status::damaged;
      return false;
    }
    if (s.part_failed || !write_to(s, s.result.size)) {
      drain_status = Status::write_failed;
      return false;
    }
    totals.in_bytes += RECORD_LENGTH_SIZE + s.clen;
    totals.out_bytes += s.result.size;
    totals.busy_ms = busy;
    if (opt.on_block) opt.on_block(totals);
    return true;
  };

  const unsigned workers = opt.workers != 0 ? opt.workers : default_workers();
  std::vector<Slot> slots(workers > 1 ? workers + 1 : 1);
  std::uint64_t busy_ms = 0;
  const PipelineEnd end =
      slots.size() == 1 ? run_serial(slots[0], fill_one, code, drain_one, busy_ms)
                        : run_pipeline<Slot>(slots, workers, fill_one, code, drain_one, cancel,
                                             busy_ms, drain_part);
  totals.busy_ms = busy_ms;
  if (end == PipelineEnd::fill_failed) return reader.status;
  if (end == PipelineEnd::drain_failed) return drain_status;
  // Records that decode but do not add up to the content that was
  // compressed: a changed byte, a record cut off or left out.
  if (check && hash.digest() != content_check(h)) return Status::damaged;
  return Status::ok;
}

}  // namespace kardo
