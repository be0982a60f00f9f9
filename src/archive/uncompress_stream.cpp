#include <kardo/codec.h>

#include <algorithm>

#include "block_record.h"
#include "buffer.h"
#include "file_io.h"
#include "integrity.h"
#include "le.h"
#include "one_block.h"
#include "pipeline.h"
#include "platform/platform.h"
#include "streams.h"
#include "workers.h"

namespace kardo {
namespace {

// A record's body is read in pieces while a worker decodes it: the first
// small, so that decoding starts at once, the later ones large enough that
// reading costs few calls and small enough that the decoder seldom waits.
constexpr std::size_t kFirstPiece = 64 * 1024;
constexpr std::size_t kPiece = 512 * 1024;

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
  // has written, from which file offset; how much of that it has hashed;
  // whether one of those writes failed; whether a write at a guessed offset
  // failed, so that the block waits for its true offset.
  std::atomic<std::size_t> ready{0};
  std::size_t written = 0;
  std::int64_t placed_at = 0;
  std::size_t hashed = 0;
  bool part_failed = false;
  bool held_back = false;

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
      std::uint8_t len[RECORD_LENGTH_SIZE];
      const std::ptrdiff_t got = input_.read_full(len, sizeof len);
      if (got == 0) return FillResult::end;
      if (got < 0) return fail(Status::read_failed);
      if (got != static_cast<std::ptrdiff_t>(sizeof len)) return fail(Status::truncated);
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
    s.hashed = 0;
    s.part_failed = false;
    s.held_back = false;
    if (in_pieces_) {
      // Nobody waits on it: the slot's last decode has ended.
      s.frontier.advance(0);
      body_ = &s;
      got_ = 0;
      return FillResult::block;
    }
    const std::ptrdiff_t body = input_.read_full(s.comp.data(), s.clen);
    if (body < 0) return fail(Status::read_failed);
    if (body != static_cast<std::ptrdiff_t>(s.clen)) return fail(Status::truncated);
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
    return MoreResult::done;
  }

  Status status = Status::ok;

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

Status parse_header(std::span<const std::uint8_t, HEADER_SIZE> bytes, ArchiveHeader& h) {
  h = decode_header(bytes);
  if (h.magic != ARCHIVE_MAGIC) return Status::not_archive;
  if (h.version != 0) return Status::bad_version;
  return Status::ok;
}

Status read_header(int in, ArchiveHeader& h) {
  std::uint8_t bytes[HEADER_SIZE];
  const std::ptrdiff_t got = read_full(in, bytes, HEADER_SIZE);
  if (got < 0) return Status::read_failed;
  if (got < static_cast<std::ptrdiff_t>(HEADER_SIZE)) return Status::not_archive;
  return parse_header(std::span<const std::uint8_t, HEADER_SIZE>(bytes), h);
}

Status uncompress_archive(int in, int out, const ArchiveHeader& h, const StreamOptions& opt,
                          Progress& totals) {
  totals = Progress{HEADER_SIZE, 0, 0};
  const bool check = has_content_check(h);
  // The writing thread sees the restored content in file order, so it
  // keeps the hash.
  ContentHash hash;
  if (check && !hash.valid()) return Status::no_memory;

  // A file of one block is read, decoded and written at once.
  std::uint64_t one_block_ms = 0;
  Status one_block = Status::ok;
  ContentHash* const hashed = check ? &hash : nullptr;
  if (restore_small(in, out, hashed, opt, totals, one_block_ms, one_block) ||
      restore_one_block(in, out, hashed, opt, totals, one_block_ms, one_block)) {
    // Nothing follows the record: no workers to start for the end.
    if (one_block != Status::ok) return one_block;
    return check && hash.digest() != content_check(h) ? Status::damaged : Status::ok;
  }

  std::atomic<bool> cancel{false};
  const Input input(in, &cancel);
  const unsigned workers = workers_for(opt.workers);
  // One worker reads, decodes and writes one record after the other.
  const bool serial = workers == 1;
  RecordReader reader(input, !serial, opt.read_piece, cancel);
  Status drain_status = Status::ok;
  const auto fill_one = [&](Slot& s) { return reader.fill(s); };
  const auto more = [&] { return reader.more(); };
  // Blocks are written at explicit offsets when out is a regular file that
  // ends where writing starts. The writer may then also write blocks after
  // the next one before that is done, where they go if every block before
  // them is whole (BLOCK_SIZE), as every block but the last of an archive
  // kardo made is; a block that turns out shorter moves the ones after it,
  // which are then written again at their true offsets and the file is cut
  // to its true end. Not when out is opened for appending: its writes all
  // go to its end, whatever offset they name.
  const std::int64_t base = platform::tell(out);
  platform::FileInfo info;
  const bool placed = seeks_back(out) && base >= 0 && platform::file_info(out, info) &&
                      info.kind == platform::FileKind::regular &&
                      info.size <= static_cast<std::uint64_t>(base);
  std::uint64_t done_bytes = 0;   // restored bytes of the blocks drained so far
  std::uint64_t written_end = 0;  // past the furthest byte written, from base
  bool misplaced = false;
  // Where block `ahead` places after the next one would go; starts it over
  // when its bytes so far went elsewhere.
  const auto place = [&](Slot& s, std::size_t ahead) {
    const std::int64_t at = base + static_cast<std::int64_t>(done_bytes + ahead * BLOCK_SIZE);
    if (s.written != 0 && s.placed_at != at) {
      misplaced = true;
      s.written = 0;
      s.part_failed = false;
    }
    if (s.written == 0) s.placed_at = at;
  };
  // Writes s.out from s.written to end.
  const auto write_to = [&](Slot& s, std::size_t end) {
    if (end <= s.written) return true;
    const bool ok = placed ? pwrite_all(out, s.out.data() + s.written, end - s.written,
                                        s.placed_at + static_cast<std::int64_t>(s.written))
                           : write_all(out, s.out.data() + s.written, end - s.written);
    if (ok) s.written = end;
    if (placed)
      written_end = std::max(written_end, static_cast<std::uint64_t>(s.placed_at - base) + s.written);
    return ok;
  };
  // The hash takes the content in order: a block's bytes once it is the
  // next one, from memory.
  const auto hash_to = [&](Slot& s, std::size_t end) {
    for (; check && s.hashed < end; s.hashed += std::min(HASH_PIECE, end - s.hashed))
      hash.update({s.out.data() + s.hashed, std::min(HASH_PIECE, end - s.hashed)});
  };
  // While the blocks decode. A failed write is reported only when its
  // block is drained: a damaged block is reported as damaged, as when
  // nothing of it is written before it is whole, and failures come in
  // file order.
  // A write at a guessed offset that fails may only have gone past the
  // end the file may reach (a size limit, a nearly full disk) because a
  // block before it is short: the block is then written again once its
  // offset is known, and what the failed write left is cut off.
  const auto drain_part = [&](Slot& s, std::size_t ahead) {
    if (ahead != 0 && (!placed || s.held_back)) return;
    place(s, ahead);
    if (!s.part_failed && !write_to(s, s.ready.load(std::memory_order_acquire))) {
      if (ahead == 0) {
        s.part_failed = true;
      } else {
        s.held_back = true;
        s.written = 0;
        misplaced = true;
      }
    }
    if (ahead == 0) hash_to(s, s.written);
  };
  const auto drain_one = [&](Slot& s, std::uint64_t busy) {
    if (s.result.status != DecodeStatus::ok) {
      drain_status = Status::damaged;
      return false;
    }
    place(s, 0);
    if (s.part_failed || !write_to(s, s.result.size)) {
      drain_status = Status::write_failed;
      return false;
    }
    hash_to(s, s.result.size);
    done_bytes += s.result.size;
    // A short block moves every block after it: what they wrote so far is
    // in the wrong place, and gives its room back at once.
    if (placed && s.result.size < BLOCK_SIZE && written_end > done_bytes) {
      if (!platform::truncate_to(out, base + static_cast<std::int64_t>(done_bytes))) {
        drain_status = Status::write_failed;
        return false;
      }
      written_end = done_bytes;
      misplaced = true;
    }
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
  if (end == PipelineEnd::fill_failed) return reader.status;
  if (end == PipelineEnd::drain_failed) return drain_status;
  if (placed) {
    // Leave out as writing it in order would have: cut where the content
    // ends if a moved block's bytes went past it, the offset at the end.
    const std::int64_t end_at = base + static_cast<std::int64_t>(done_bytes);
    if ((misplaced && !platform::truncate_to(out, end_at)) || !platform::seek_to(out, end_at))
      return Status::write_failed;
  }
  // Records that decode but do not add up to the content that was
  // compressed: a changed byte, a record cut off or left out.
  if (check && hash.digest() != content_check(h)) return Status::damaged;
  return Status::ok;
}

}  // namespace kardo
