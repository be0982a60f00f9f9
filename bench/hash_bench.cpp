// The content check's hash over 32 MiB fed in 256 KiB pieces, as the stream
// drivers feed it: the built-in XXH3 and, when the build has it, the system
// xxHash (through its run-time dispatch where it has one, as ContentHash
// calls it), in one process (--benchmark_enable_random_interleaving=true
// interleaves them), so their ratio holds on a noisy machine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "format/xxh3.h"

#if defined(KARDO_SYSTEM_XXHASH)
#include <xxhash.h>
#if defined(KARDO_XXH_DISPATCH)
#include <xxh_x86dispatch.h>
#endif
#endif

namespace {

constexpr std::size_t SIZE = 32 << 20;
constexpr std::size_t PIECE = 256 << 10;

const std::vector<std::uint8_t>& input() {
  static const std::vector<std::uint8_t> b = [] {
    std::vector<std::uint8_t> v(SIZE);
    std::uint64_t s = 1;
    for (auto& x : v) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      x = static_cast<std::uint8_t>(s >> 56);
    }
    return v;
  }();
  return b;
}

void builtin(benchmark::State& state) {
  const auto& b = input();
  for (auto _ : state) {
    kardo::Xxh3 h;
    for (std::size_t at = 0; at < b.size(); at += PIECE) h.update(std::span(b).subspan(at, PIECE));
    benchmark::DoNotOptimize(h.digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}
BENCHMARK(builtin)->Name("xxh3/builtin");

#if defined(KARDO_SYSTEM_XXHASH)
void library(benchmark::State& state) {
  const auto& b = input();
  XXH3_state_t* s = XXH3_createState();
  for (auto _ : state) {
    XXH3_64bits_reset(s);
    for (std::size_t at = 0; at < b.size(); at += PIECE) XXH3_64bits_update(s, b.data() + at, PIECE);
    benchmark::DoNotOptimize(XXH3_64bits_digest(s));
  }
  XXH3_freeState(s);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}
BENCHMARK(library)->Name("xxh3/libxxhash");
#endif

}  // namespace

BENCHMARK_MAIN();
