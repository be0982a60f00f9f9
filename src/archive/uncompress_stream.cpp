#include <kardo/codec.h>

#include <cstdio>

#include "block_record.h"
#include "buffer.h"
#include "file_io.h"
#include "le.h"
#include "pending_error.h"
#include "pipeline.h"
#include "statistics.h"
#include "streams.h"

namespace kardo {
namespace {

struct Slot {
  ByteBuffer comp;  // grows to the largest record seen, never shrinks
  ByteBuffer out;
  std::size_t clen = 0;
  DecodeResult result{DecodeStatus::ok, 0};
};

// Reads the next record into s. On failure sys is the reason.
FillResult fill(int input, Slot& s, int& sys) {
  // Areas are taken when a slot is first used, so slots that a short
  // archive never needs cost nothing.
  if (s.out.empty()) s.out = ByteBuffer(BLOCK_SIZE);
  if (s.comp.empty()) s.comp = ByteBuffer(BLOCK_SIZE);
  if (s.out.empty() || s.comp.empty()) {
    sys = SE_NO_MEMORY;
    return FillResult::error;
  }
  std::uint8_t len[RECORD_LENGTH_SIZE];
  const ssize_t got = read_full(input, len, sizeof len);
  if (got == 0) return FillResult::end;
  sys = got < 0 ? SE_READ : SE_TRUNCATED;
  if (got != static_cast<ssize_t>(sizeof len)) return FillResult::error;
  s.clen = get_le32(len);
  // Checked before anything is allocated for it.
  sys = SE_DAMAGED;
  if (s.clen > MAX_RECORD_SIZE) return FillResult::error;
  if (s.clen > s.comp.size()) {
    s.comp = ByteBuffer();
    s.comp = ByteBuffer(s.clen);
    sys = SE_NO_MEMORY;
    if (s.comp.empty()) return FillResult::error;
  }
  const ssize_t body = read_full(input, s.comp.data(), s.clen);
  sys = body < 0 ? SE_READ : SE_TRUNCATED;
  if (body != static_cast<ssize_t>(s.clen)) return FillResult::error;
  return FillResult::block;
}

void code(Slot& s) { s.result = decode_block({s.comp.data(), s.clen}, s.out.span()); }

bool drain(int output, Slot& s, std::uint64_t& out_total) {
  if (s.result.status != DecodeStatus::ok) {
    set_error(FE_UNCOMPRESS, SE_DAMAGED);
    return false;
  }
  out_total += s.result.size;
  std::fputs(uncompress_progress(out_total).c_str(), stdout);
  if (!write_all(output, s.out.data(), s.result.size)) {
    set_error(FE_UNCOMPRESS, SE_WRITE);
    return false;
  }
  return true;
}

}  // namespace

int uncompress(int input, int output, unsigned workers) {
  std::uint64_t out_total = 0;
  std::uint64_t time_ms = 0;
  int sys = -1;
  const auto fill_one = [&](Slot& s) { return fill(input, s, sys); };
  const auto drain_one = [&](Slot& s, std::uint64_t) { return drain(output, s, out_total); };
  std::vector<Slot> slots(workers > 1 ? workers + 1 : 1);
  const PipelineEnd end = workers <= 1
                              ? run_serial(slots[0], fill_one, code, drain_one, time_ms)
                              : run_pipeline<Slot>(slots, workers, fill_one, code, drain_one, time_ms);
  if (end == PipelineEnd::fill_failed) set_error(FE_UNCOMPRESS, sys);
  if (end != PipelineEnd::done) return -1;
  std::fputs(uncompress_summary(out_total, time_ms).c_str(), stdout);
  return 0;
}

}  // namespace kardo
