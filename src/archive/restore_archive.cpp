#include <kardo/codec_stream.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "buffer.h"
#include "common/byte_order.h"
#include "default_workers.h"
#include "file_io.h"
#include "format/block_record.h"
#include "format/integrity.h"
#include "format/members.h"
#include "one_block.h"
#include "ordered_writer.h"
#include "pacing.h"
#include "pipeline.h"
#include "platform/platform.h"
#include "streams.h"

namespace kardo {
namespace {

struct Slot {
  // Both grow to the largest record this slot has held, never shrink.
  ByteBuffer comp;
  ByteBuffer out;
  DecodeContext ctx{nullptr};
  std::size_t clen = 0;
  // How much of comp is there, while the body is read as it is decoded.
  InputFrontier frontier;
  DecodeResult result{DecodeStatus::ok, 0};
  // How much of out the decoder has made final; the writer may write that
  // much before the block is whole. Then, on the writer's side: how much it
  // has written, how much of that it has hashed, whether one of those
  // writes failed.
  std::atomic<std::size_t> ready{0};
  std::size_t written = 0;
  std::size_t hashed = 0;
  bool part_failed = false;
  // The headers of the members that begin before this record, in order.
  std::vector<ArchiveHeader> members;

  // Areas for a record of clen bytes: only as much output as such a record
  // can decode to. A record of a whole block takes room for the largest
  // one at once, so that the slot keeps its memory, and the pages it has
  // touched, for every record after it: a fresh area for each longer
  // record cost page faults (costly first touches on some virtual
  // machines) on most blocks of a run.
  bool fit(std::size_t len) {
    const std::size_t out_size = max_decoded_size(len);
    if (comp.size() < len) {
      comp = ByteBuffer();
      comp = ByteBuffer(out_size == BLOCK_SIZE ? MAX_RECORD_SIZE : len);
    }
    if (out.size() < out_size) {
      out = ByteBuffer();
      out = ByteBuffer(out_size);
    }
    if (!ctx.valid()) ctx = DecodeContext();
    if ((len != 0 && comp.empty()) || (out_size != 0 && out.empty()) || !ctx.valid()) {
      comp = ByteBuffer();
      out = ByteBuffer();
      return false;
    }
    return true;
  }
};

// Reads records on the calling thread. A record's length is read, and
// checked, before any memory is taken for it; when a slot cannot get its
// areas the length is kept for the next slot. In pieces (more() given to
// run_pipeline), fill() hands the slot over once it has the length and
// more() reads the body behind the decoder; otherwise fill() reads it whole.
class RecordReader {
 public:
  RecordReader(const Input& input, bool in_pieces, std::size_t piece, const std::atomic<bool>& cancel)
      : input_(input), in_pieces_(in_pieces), piece_(piece), cancel_(cancel) {}

  FillResult fill(Slot& s) {
    if (!pending_) {
      for (;;) {
        const std::ptrdiff_t got = input_.read_full(head_, RECORD_LENGTH_SIZE);
        if (got == 0) return FillResult::end;
        if (got < 0) return fail(Status::read_failed);
        if (got != static_cast<std::ptrdiff_t>(RECORD_LENGTH_SIZE)) return fail(Status::truncated);
        carry_ = 0;
        if (may_start_member(head_)) {
          constexpr std::size_t rest = HEADER_SIZE - RECORD_LENGTH_SIZE;
          const std::ptrdiff_t more = input_.read_full(head_ + RECORD_LENGTH_SIZE, rest);
          if (more < 0) return fail(Status::read_failed);
          // A header or a record, cut short either way.
          if (more != static_cast<std::ptrdiff_t>(rest)) return fail(Status::truncated);
          if (starts_member(std::span<const std::uint8_t, HEADER_SIZE>(head_))) {
            members.push_back(decode_header(std::span<const std::uint8_t, HEADER_SIZE>(head_)));
            continue;
          }
          // A record after all, whose length is at least 0xCCD2: these
          // bytes are the start of its body.
          carry_ = rest;
        }
        clen_ = load_u32(head_);
        if (clen_ > MAX_RECORD_SIZE) return fail(Status::damaged);
        pending_ = true;
        break;
      }
    }
    if (!s.fit(clen_)) {
      status = Status::no_memory;
      return FillResult::retry;
    }
    pending_ = false;
    s.clen = clen_;
    s.ready.store(0, std::memory_order_relaxed);
    s.written = 0;
    s.hashed = 0;
    s.part_failed = false;
    // An empty record's slot may have no storage at all.
    if (carry_ != 0) std::memcpy(s.comp.data(), head_ + RECORD_LENGTH_SIZE, carry_);
    if (in_pieces_) {
      // Nobody waits on it: the slot's last decode has ended.
      s.frontier.advance(0);
      body_ = &s;
      got_ = carry_;
      // Kept here too until the body is whole: a record cut short is never
      // drained, and the members begun before it are still judged.
      s.members = members;
      return FillResult::block;
    }
    const std::ptrdiff_t body = input_.read_full(s.comp.data() + carry_, s.clen - carry_);
    if (body < 0) return fail(Status::read_failed);
    if (body != static_cast<std::ptrdiff_t>(s.clen - carry_)) return fail(Status::truncated);
    s.members.swap(members);
    members.clear();
    return FillResult::block;
  }

  // Reads the next piece of the body of the record fill() handed over last.
  // The frontier is finished on every end, so that its decoder ends too:
  // short when the body is cut, cannot be read or the run is cancelled (a
  // regular file's reads do not look at cancel).
  MoreResult more() {
    Slot& s = *body_;
    const std::size_t piece = piece_ != 0 ? piece_ : got_ == 0 ? kFirstPiece : kPiece;
    const std::size_t want = std::min(piece, s.clen - got_);
    const std::ptrdiff_t r =
        cancel_.load(std::memory_order_relaxed) ? -1 : input_.read_full(s.comp.data() + got_, want);
    if (r > 0) got_ += static_cast<std::size_t>(r);
    if (r != static_cast<std::ptrdiff_t>(want)) {
      status = r < 0 ? Status::read_failed : Status::truncated;
      s.frontier.finish(got_);
      return MoreResult::error;
    }
    if (got_ < s.clen) {
      s.frontier.advance(got_);
      return MoreResult::more;
    }
    s.frontier.finish(got_);
    members.clear();
    return MoreResult::done;
  }

  Status status = Status::ok;
  // The headers of members begun since the last record handed over; at
  // the end, those of the members with no record after them.
  std::vector<ArchiveHeader> members;

 private:
  FillResult fail(Status st) {
    status = st;
    return FillResult::error;
  }

  const Input& input_;
  const bool in_pieces_;
  const std::size_t piece_;  // 0: kFirstPiece, then kPiece
  const std::atomic<bool>& cancel_;
  bool pending_ = false;
  std::size_t clen_ = 0;
  // A record's length, or a member's header; the bytes of it past the
  // length that belong to the record's body.
  std::uint8_t head_[HEADER_SIZE];
  std::size_t carry_ = 0;
  Slot* body_ = nullptr;  // in pieces: the record whose body is being read
  std::size_t got_ = 0;   // of its body
};

void code(Slot& s) {
  s.result = decode_block({s.comp.data(), s.clen}, {s.out.data(), s.out.size()}, s.ctx, &s.ready);
}

void code_in_pieces(Slot& s) {
  s.result = decode_block({s.comp.data(), s.clen}, {s.out.data(), s.out.size()}, s.ctx, &s.ready, s.frontier);
}

}  // namespace

Status restore_archive(int in, int out, const ArchiveHeader& h, const StreamOptions& opt, Progress& totals) {
  totals = Progress{HEADER_SIZE, 0, 0};
  platform::widen_pipe(out);
  // The writing thread sees the restored content in file order, so it
  // keeps the members' hashes.
  MemberCheck checks;
  if (const Status st = checks.begin(h); st != Status::ok) return st;

  // A file of one block is read, decoded and written at once.
  std::uint64_t one_block_ms = 0;
  Status one_block = Status::ok;
  if (restore_small(in, out, checks.hash(), opt, totals, one_block_ms, one_block) ||
      restore_one_block(in, out, checks.hash(), opt, totals, one_block_ms, one_block)) {
    // Nothing follows the record: no workers to start for the end.
    if (one_block != Status::ok) return one_block;
    return checks.end();
  }
  // Not before: the paths above read only a regular file.
  platform::widen_pipe(in);

  std::atomic<bool> cancel{false};
  const Input input(in, &cancel);
  const unsigned workers = restore_workers_for(opt.workers);
  // One worker reads, decodes and writes one record after the other.
  const bool serial = workers == 1;
  RecordReader reader(input, !serial, opt.read_piece, cancel);
  Status drain_status = Status::ok;
  const auto fill_one = [&](Slot& s) { return reader.fill(s); };
  const auto more = [&] { return reader.more(); };
  // One writer, in file order, in bounded pieces: placing blocks ahead of
  // the next one measured no faster, and kept many large writes to one file
  // in flight at once.
  OrderedWriter writer(out);
  if (!writer.valid()) return Status::no_memory;
  // Writes s.out from s.written to end.
  const auto write_to = [&](Slot& s, std::size_t end) {
    if (end <= s.written) return true;
    const bool ok = writer.write({s.out.data() + s.written, end - s.written});
    if (ok) s.written = end;
    return ok;
  };
  // The hash takes the content in order: a block's bytes once it is the
  // next one, from memory, and once the members that begin before it have
  // begun.
  const auto hash_to = [&](Slot& s, std::size_t end) {
    if (end <= s.hashed || !s.members.empty()) return;
    checks.update({s.out.data() + s.hashed, end - s.hashed});
    s.hashed = end;
  };
  // Each member begun ends the one before, whose check must hold.
  const auto begin_members = [&](const std::vector<ArchiveHeader>& members) {
    for (const ArchiveHeader& m : members) {
      if (const Status st = checks.begin(m); st != Status::ok) return st;
      totals.in_bytes += HEADER_SIZE;
    }
    return Status::ok;
  };
  // While the next block decodes. A failed write is reported only when its
  // block is drained: a damaged block is reported as damaged, as when
  // nothing of it is written before it is whole, and failures come in
  // file order.
  const auto drain_part = [&](Slot& s, std::size_t ahead) {
    if (ahead != 0) return;
    if (!s.part_failed && !write_to(s, s.ready.load(std::memory_order_acquire))) s.part_failed = true;
    hash_to(s, s.written);
  };
  const auto drain_one = [&](Slot& s, std::uint64_t busy) {
    if (const Status st = begin_members(s.members); st != Status::ok) {
      drain_status = st;
      return false;
    }
    s.members.clear();
    if (s.result.status != DecodeStatus::ok) {
      drain_status = Status::damaged;
      return false;
    }
    if (s.part_failed || !write_to(s, s.result.size)) {
      drain_status = Status::write_failed;
      return false;
    }
    hash_to(s, s.result.size);
    totals.in_bytes += RECORD_LENGTH_SIZE + s.clen;
    totals.out_bytes += s.result.size;
    totals.busy_ms = busy;
    if (opt.on_block) opt.on_block(totals);
    return true;
  };

  std::vector<Slot> slots(serial ? 1 : workers + 1);
  std::uint64_t busy_ms = 0;
  const PipelineEnd end = serial ? run_serial(slots[0], fill_one, code, drain_one, busy_ms)
                                 : run_pipeline<Slot>(slots, workers, fill_one, code_in_pieces, drain_one,
                                                      cancel, busy_ms, drain_part, opt.write_on_caller, more);
  totals.busy_ms = one_block_ms + busy_ms;
  // What the blocks before a failure restored is sent all the same.
  const bool flushed = writer.flush();
  if (end == PipelineEnd::fill_failed) {
    // A member that ended before the fault comes first in the archive: its
    // check is judged before the fault is reported.
    if (const Status st = begin_members(reader.members); st != Status::ok) return st;
    return reader.status;
  }
  if (end == PipelineEnd::drain_failed) return drain_status;
  if (!flushed) return Status::write_failed;
  // Records that decode but do not add up to the content that was
  // compressed: a changed byte, a record cut off or left out.
  if (const Status st = begin_members(reader.members); st != Status::ok) return st;
  return checks.end();
}

}  // namespace kardo
