// The entries of baseline_entries.h, compiled with the baseline revision's
// codec and headers, where `kardo` is renamed kardo_baseline.
#if __has_include(<kardo/codec_stream.h>)
#include <kardo/codec_stream.h>
#else
#include <kardo/codec.h>
#endif

#include <atomic>

#include "baseline_entries.h"

namespace kardo_bench {

std::size_t baseline_encode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  return kardo_baseline::encode_block(in, out);
}

BaselineDecoded baseline_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  const auto r = kardo_baseline::decode_block(in, out);
  // The status shrinks to a bool because the baseline's DecodeStatus is a different type from the
  // caller's; size is passed on even when ok is false.
  return {r.status == kardo_baseline::DecodeStatus::ok, r.size};
}

#ifdef KARDO_BENCH_BASELINE_FRONTIER
BaselineDecoded baseline_decode_frontier(std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out) noexcept {
  static std::atomic<std::size_t> progress;
  // Built anew for each call, as decode_frontier in codec_bench.cpp does, so both timings include
  // its setup and stay comparable.
  kardo_baseline::DecodeContext ctx;
  kardo_baseline::InputFrontier all;
  // Has to come before the decode: the frontier is local, so no other thread could announce input
  // later.
  all.finish(in.size());
  const auto r = kardo_baseline::decode_block(in, out, ctx, &progress, all);
  return {r.status == kardo_baseline::DecodeStatus::ok, r.size};
}
#endif

}  // namespace kardo_bench
