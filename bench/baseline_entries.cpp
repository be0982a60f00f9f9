// The baseline revision's streaming entries, compiled with the renames its
// coders get (bench/CMakeLists.txt), so that its codec.h names them:
// decode_frontier_baseline/* measures the old decoder through the same
// entry as decode_frontier/*.
#include <kardo/codec_stream.h>

namespace kardo {

DecodeResult baseline_decode_frontier(std::span<const std::uint8_t> in,
                                      std::span<std::uint8_t> out) noexcept {
  static std::atomic<std::size_t> progress;
  DecodeContext ctx;
  InputFrontier all;
  all.finish(in.size());
  return decode_block(in, out, ctx, &progress, all);
}

}  // namespace kardo
