#include <kardo/codec.h>

#include <cstdio>

#include "block_record.h"
#include "buffer.h"
#include "elapsed.h"
#include "file_io.h"
#include "le.h"
#include "pending_error.h"
#include "statistics.h"
#include "streams.h"

namespace kardo {
namespace {

int fail(int sys) {
  set_error(FE_UNCOMPRESS, sys);
  return -1;
}

}  // namespace

int uncompress(int input, int output) {
  ByteBuffer out(BLOCK_SIZE);
  if (out.empty()) return fail(SE_NO_MEMORY);
  // Grows to the largest record seen, never shrinks.
  ByteBuffer comp(BLOCK_SIZE);
  if (comp.empty()) return fail(SE_NO_MEMORY);

  std::uint64_t out_total = 0;
  std::uint64_t time_ms = 0;
  for (;;) {
    std::uint8_t len[RECORD_LENGTH_SIZE];
    const ssize_t got = read_full(input, len, sizeof len);
    if (got < 0) return fail(SE_READ);
    if (got == 0) break;
    if (got < static_cast<ssize_t>(sizeof len)) return fail(SE_TRUNCATED);
    const std::size_t clen = get_le32(len);
    // Checked before anything is allocated for it.
    if (clen > MAX_RECORD_SIZE) return fail(SE_DAMAGED);
    if (clen > comp.size()) {
      comp = ByteBuffer();
      comp = ByteBuffer(clen);
      if (comp.empty()) return fail(SE_NO_MEMORY);
    }
    const ssize_t body = read_full(input, comp.data(), clen);
    if (body < 0) return fail(SE_READ);
    if (static_cast<std::size_t>(body) < clen) return fail(SE_TRUNCATED);

    const std::uint64_t t0 = ElapsedTimer::now_ms();
    const DecodeResult r = decode_block({comp.data(), clen}, out.span());
    time_ms += ElapsedTimer::now_ms() - t0;
    if (r.status != DecodeStatus::ok) return fail(SE_DAMAGED);

    out_total += r.size;
    std::fputs(uncompress_progress(out_total).c_str(), stdout);
    if (!write_all(output, out.data(), r.size)) return fail(SE_WRITE);
  }
  std::fputs(uncompress_summary(out_total, time_ms).c_str(), stdout);
  return 0;
}

}  // namespace kardo
