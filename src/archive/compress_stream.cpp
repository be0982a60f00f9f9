#include <kardo/codec.h>

#include <cstdio>
#include <sys/stat.h>

#include "block_record.h"
#include "buffer.h"
#include "file_io.h"
#include "header.h"
#include "le.h"
#include "pending_error.h"
#include "pipeline.h"
#include "statistics.h"
#include "streams.h"

namespace kardo {
namespace {

struct Slot {
  ByteBuffer in;
  // The length goes in front of the block so that a record is one write.
  ByteBuffer record;
  std::size_t n = 0;
  std::size_t clen = 0;

  bool allocate() {
    in = ByteBuffer(BLOCK_SIZE);
    record = ByteBuffer(RECORD_LENGTH_SIZE + MAX_RECORD_SIZE);
    return !in.empty() && !record.empty();
  }
};

struct Totals {
  std::uint64_t in = 0;
  std::uint64_t out = HEADER_SIZE;
};

FillResult fill(int input, Slot& s) {
  const ssize_t n = read_full(input, s.in.data(), BLOCK_SIZE);
  if (n < 0) return FillResult::error;
  s.n = static_cast<std::size_t>(n);
  return n == 0 ? FillResult::end : FillResult::block;
}

void code(Slot& s) {
  s.clen = encode_block({s.in.data(), s.n}, {s.record.data() + RECORD_LENGTH_SIZE, MAX_RECORD_SIZE});
  put_le32(s.record.data(), static_cast<std::uint32_t>(s.clen));
}

bool drain(int output, Slot& s, Totals& t, std::uint64_t time_ms) {
  if (!write_all(output, s.record.data(), RECORD_LENGTH_SIZE + s.clen)) {
    set_error(FE_COMPRESS, SE_WRITE);
    return false;
  }
  t.in += s.n;
  t.out += s.clen + RECORD_LENGTH_SIZE;
  std::fputs(compress_progress(t.in, t.out, time_ms).c_str(), stdout);
  return true;
}

// Blocks in flight are worth a slot each only up to the number the file has.
std::size_t blocks_in(int input) {
  struct stat st;
  if (::fstat(input, &st) != 0 || !S_ISREG(st.st_mode)) return SIZE_MAX;
  return static_cast<std::size_t>((static_cast<std::uint64_t>(st.st_size) + BLOCK_SIZE - 1) / BLOCK_SIZE);
}

}  // namespace

int compress(int input, int output, unsigned workers) {
  const std::size_t blocks = blocks_in(input);
  if (workers > blocks) workers = static_cast<unsigned>(blocks);
  std::vector<Slot> slots(workers > 1 ? std::min<std::size_t>(workers + 1, blocks) : 1);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].allocate()) {
      // Fewer blocks in flight still work; none at all does not.
      if (i == 0) {
        set_error(FE_COMPRESS, SE_NO_MEMORY);
        return -1;
      }
      slots.resize(i);
      break;
    }
  }

  Totals totals;
  std::uint64_t time_ms = 0;
  const auto fill_one = [&](Slot& s) { return fill(input, s); };
  const auto drain_one = [&](Slot& s, std::uint64_t busy) { return drain(output, s, totals, busy); };
  if (workers > slots.size()) workers = static_cast<unsigned>(slots.size());
  const PipelineEnd end = workers <= 1 || slots.size() == 1
                              ? run_serial(slots[0], fill_one, code, drain_one, time_ms)
                              : run_pipeline<Slot>(slots, workers, fill_one, code, drain_one, time_ms);
  if (end == PipelineEnd::fill_failed) set_error(FE_COMPRESS, SE_READ);
  if (end != PipelineEnd::done) return -1;
  std::fputs(compress_summary(totals.in, totals.out, time_ms).c_str(), stdout);
  return 0;
}

}  // namespace kardo
