#include <kardo/codec.h>

#include <cstdio>

#include "block_record.h"
#include "buffer.h"
#include "elapsed.h"
#include "file_io.h"
#include "header.h"
#include "le.h"
#include "pending_error.h"
#include "statistics.h"
#include "streams.h"

namespace kardo {

int compress(int input, int output) {
  ByteBuffer in(BLOCK_SIZE);
  if (in.empty()) {
    set_error(FE_COMPRESS, SE_NO_MEMORY);
    return -1;
  }
  // The length goes in front of the block so that a record is one write.
  ByteBuffer record(RECORD_LENGTH_SIZE + MAX_RECORD_SIZE);
  if (record.empty()) {
    set_error(FE_COMPRESS, SE_NO_MEMORY);
    return -1;
  }

  std::uint64_t in_total = 0;
  std::uint64_t out_total = HEADER_SIZE;
  std::uint64_t time_ms = 0;
  for (;;) {
    const ssize_t n = read_full(input, in.data(), BLOCK_SIZE);
    if (n < 0) {
      set_error(FE_COMPRESS, SE_READ);
      return -1;
    }
    if (n == 0) break;
    const std::uint64_t t0 = ElapsedTimer::now_ms();
    const std::size_t clen =
        encode_block({in.data(), static_cast<std::size_t>(n)},
                     {record.data() + RECORD_LENGTH_SIZE, MAX_RECORD_SIZE});
    time_ms += ElapsedTimer::now_ms() - t0;
    put_le32(record.data(), static_cast<std::uint32_t>(clen));
    if (!write_all(output, record.data(), RECORD_LENGTH_SIZE + clen)) {
      set_error(FE_COMPRESS, SE_WRITE);
      return -1;
    }
    in_total += static_cast<std::uint64_t>(n);
    out_total += clen + RECORD_LENGTH_SIZE;
    std::fputs(compress_progress(in_total, out_total, time_ms).c_str(), stdout);
  }
  std::fputs(compress_summary(in_total, out_total, time_ms).c_str(), stdout);
  return 0;
}

}  // namespace kardo
