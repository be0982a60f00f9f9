// Encode and decode speed of the block codec over every file of a folder,
// each file cut into BLOCK_SIZE pieces held in memory.
//
//   codec_bench [benchmark flags] [folder]
//
// The folder is the first argument left after Google Benchmark's flags, else
// $KARDO_CORPUS, else the sample corpus beside the source tree. The "MB"
// rate counts 10^6 bytes of uncompressed data per second, as lz4 -b does.
// encode_strength/N/* codes at strength N (2 and up; encode_context/* is
// strength 1), decode_strength/N/* restores those blocks.
// decode_progress/* decodes with a progress counter, decode_frontier/*
// through the frontier entry; encode_progress/* and encode_frontier/* are
// the encoder's likewise. decode_baseline/*, decode_frontier_baseline/* and
// encode_baseline/*, present in a build configured with
// -DKARDO_BENCH_BASELINE=<revision>, are that revision's decoder (plain and
// through the frontier entry) and encoder (bench/decode_ratio.py compares
// them).
#include <kardo/codec_stream.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"

#ifdef KARDO_BENCH_BASELINE
#include "baseline_entries.h"
#endif

namespace {

// Blocks live in huge-page-aligned memory, as in the archive drivers
// (ByteBuffer): with 4 KiB pages the random loads of match sources miss the
// TLB, which the program itself does not pay, so coders would be compared
// under a cost that is not theirs.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  static constexpr std::size_t kHugePage = kardo::platform::HUGE_PAGE;
  T* allocate(std::size_t n) {
    const std::size_t bytes = (n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
    void* p = kardo::platform::allocate_aligned(kHugePage, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { kardo::platform::free_aligned(p); }
  friend bool operator==(const BlockAllocator&, const BlockAllocator&) { return true; }
};

using Bytes = std::vector<std::uint8_t, BlockAllocator<std::uint8_t>>;

struct Sample {
  std::string name;
  std::vector<Bytes> pieces;      // the file, BLOCK_SIZE bytes at a time
  std::vector<Bytes> compressed;  // encode_block of each piece
  // The same at each stronger strength, from Strength::runs on.
  std::vector<std::vector<Bytes>> stronger;
  std::size_t size = 0;
};

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

Sample load(const std::filesystem::path& path) {
  Sample s;
  s.name = path.filename().string();
  const Bytes all = read_file(path);
  s.size = all.size();
  for (std::size_t at = 0; at < all.size(); at += kardo::BLOCK_SIZE) {
    const std::size_t len = std::min(kardo::BLOCK_SIZE, all.size() - at);
    s.pieces.emplace_back(all.begin() + at, all.begin() + at + len);
    Bytes out(kardo::max_compressed_size(len));
    out.resize(kardo::encode_block(s.pieces.back(), out));
    s.compressed.push_back(std::move(out));
  }
  for (int n = static_cast<int>(kardo::Strength::runs); n <= static_cast<int>(kardo::STRONGEST); ++n) {
    s.stronger.emplace_back();
    for (const Bytes& piece : s.pieces) {
      Bytes out(kardo::max_compressed_size(piece.size()));
      out.resize(kardo::encode_block(piece, out, static_cast<kardo::Strength>(n)));
      s.stronger.back().push_back(std::move(out));
    }
  }
  return s;
}

void set_rate(benchmark::State& state, const Sample& s) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.size));
  state.counters["MB"] =
      benchmark::Counter(static_cast<double>(s.size) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

using Encoder = std::size_t (*)(std::span<const std::uint8_t>, std::span<std::uint8_t>);
using ContextEncoder = std::size_t (*)(std::span<const std::uint8_t>, std::span<std::uint8_t>,
                                       kardo::EncodeContext&);

// Times `encode`(piece, out, ctx) over every piece of the sample.
template <class Encode>
void time_encode(benchmark::State& state, const Sample* s, Encode encode) {
  std::vector<Bytes> out;
  for (const Bytes& piece : s->pieces) out.emplace_back(kardo::max_compressed_size(piece.size()));
  kardo::EncodeContext ctx;
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (std::size_t i = 0; i < s->pieces.size(); ++i) total += encode(s->pieces[i], out[i], ctx);
    benchmark::DoNotOptimize(total);
    benchmark::ClobberMemory();
  }
  set_rate(state, *s);
  state.counters["ratio"] = static_cast<double>(total) / static_cast<double>(s->size);
}

// With `kept`, the table in a context kept from call to call, as the
// archive drivers use it; otherwise each call of `own` takes its own.
void bench_encode(benchmark::State& state, const Sample* s, Encoder own, ContextEncoder kept) {
  time_encode(state, s,
              [&](std::span<const std::uint8_t> in, std::span<std::uint8_t> out, kardo::EncodeContext& ctx) {
                return kept ? kept(in, out, ctx) : own(in, out);
              });
}

std::size_t encode_own(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return kardo::encode_block(in, out);
}

std::size_t encode_context(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                           kardo::EncodeContext& ctx) {
  return kardo::encode_block(in, out, ctx);
}

// With a progress counter, as a compress that writes while it encodes
// uses it, and through the entry that reads behind a frontier with all of
// the input already there: the counter's and the frontier's costs show as
// the differences with encode_context.
std::size_t encode_progress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                            kardo::EncodeContext& ctx) {
  static std::atomic<std::size_t> progress;
  return kardo::encode_block(in, out, ctx, &progress);
}

std::size_t encode_frontier(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                            kardo::EncodeContext& ctx) {
  static std::atomic<std::size_t> progress;
  kardo::InputFrontier all;
  all.finish(in.size());
  return kardo::encode_block(in, out, ctx, &progress, all);
}

void bench_encode_at(benchmark::State& state, const Sample* s, kardo::Strength strength) {
  time_encode(state, s,
              [strength](std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                         kardo::EncodeContext& ctx) { return kardo::encode_block(in, out, ctx, strength); });
}

using Decoder = kardo::DecodeResult (*)(std::span<const std::uint8_t>, std::span<std::uint8_t>);

// The blocks of `blocks` (null: the sample's own, of strength 1).
void bench_decode(benchmark::State& state, const Sample* s, Decoder decode,
                  const std::vector<Bytes>* blocks) {
  const std::vector<Bytes>& compressed = blocks != nullptr ? *blocks : s->compressed;
  Bytes out(kardo::BLOCK_SIZE);
  // A benchmark of a decoder that gets the data wrong would mean nothing.
  for (std::size_t i = 0; i < s->pieces.size(); ++i) {
    const kardo::DecodeResult r = decode(compressed[i], out);
    if (r.status != kardo::DecodeStatus::ok ||
        !std::equal(s->pieces[i].begin(), s->pieces[i].end(), out.begin(),
                    out.begin() + static_cast<std::ptrdiff_t>(r.size)) ||
        r.size != s->pieces[i].size()) {
      state.SkipWithError("decoded block differs from the input");
      return;
    }
  }
  for (auto _ : state) {
    std::size_t total = 0;
    for (const Bytes& c : compressed) total += decode(c, out).size;
    benchmark::DoNotOptimize(total);
    benchmark::ClobberMemory();
  }
  set_rate(state, *s);
}

kardo::DecodeResult decode_plain(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return kardo::decode_block(in, out);
}

// The same with a progress counter, as a restore that writes while it
// decodes uses it; the counter's cost shows as the difference.
kardo::DecodeResult decode_progress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  static std::atomic<std::size_t> progress;
  return kardo::decode_block(in, out, &progress);
}

// The same through the streaming entry with all of the input already
// there: what the frontier checks cost the decoder's loop.
kardo::DecodeResult decode_frontier(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  static std::atomic<std::size_t> progress;
  kardo::DecodeContext ctx;
  kardo::InputFrontier all;
  all.finish(in.size());
  return kardo::decode_block(in, out, ctx, &progress, all);
}

#ifdef KARDO_BENCH_BASELINE
// Another revision's coders (bench/CMakeLists.txt): its encoder with a
// table of its own for each call, its decoder plain and through the
// streaming entry.
std::size_t encode_baseline(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return kardo_bench::baseline_encode(in, out);
}

kardo::DecodeResult as_result(kardo_bench::BaselineDecoded r) {
  // Which failure it was does not matter here: a benchmark of a block
  // that does not decode stops.
  return {r.ok ? kardo::DecodeStatus::ok : kardo::DecodeStatus::truncated, r.size};
}

kardo::DecodeResult decode_baseline(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return as_result(kardo_bench::baseline_decode(in, out));
}

#ifdef KARDO_BENCH_BASELINE_FRONTIER
kardo::DecodeResult decode_frontier_baseline(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return as_result(kardo_bench::baseline_decode_frontier(in, out));
}
#endif
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::filesystem::path folder = KARDO_DEFAULT_CORPUS;
  if (const char* env = std::getenv("KARDO_CORPUS"); env && *env) folder = env;
  if (argc > 1) folder = argv[1];

  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.is_regular_file() && e.file_size() > 0 && e.path().filename() != "SHA256SUMS")
      files.push_back(e.path());
  if (ec || files.empty()) {
    std::fprintf(stderr, "codec_bench: no sample files in %s\n", folder.string().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());

  static std::vector<Sample> samples;
  samples.reserve(files.size());
  for (const auto& f : files) samples.push_back(load(f));
  for (const Sample& s : samples)
    benchmark::RegisterBenchmark(("encode/" + s.name).c_str(), bench_encode, &s, encode_own, nullptr)
        ->Unit(benchmark::kMillisecond);
  for (const Sample& s : samples) {
    benchmark::RegisterBenchmark(("encode_context/" + s.name).c_str(), bench_encode, &s, nullptr,
                                 encode_context)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("encode_progress/" + s.name).c_str(), bench_encode, &s, nullptr,
                                 encode_progress)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("encode_frontier/" + s.name).c_str(), bench_encode, &s, nullptr,
                                 encode_frontier)
        ->Unit(benchmark::kMillisecond);
  }
  for (int n = static_cast<int>(kardo::Strength::runs); n <= static_cast<int>(kardo::STRONGEST); ++n)
    for (const Sample& s : samples) {
      const std::string at = std::to_string(n) + "/" + s.name;
      benchmark::RegisterBenchmark(("encode_strength/" + at).c_str(), bench_encode_at, &s,
                                   static_cast<kardo::Strength>(n))
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(
          ("decode_strength/" + at).c_str(), bench_decode, &s, decode_plain,
          &s.stronger[static_cast<std::size_t>(n - static_cast<int>(kardo::Strength::runs))])
          ->Unit(benchmark::kMillisecond);
    }
#ifdef KARDO_BENCH_BASELINE
  for (const Sample& s : samples)
    benchmark::RegisterBenchmark(("encode_baseline/" + s.name).c_str(), bench_encode, &s, encode_baseline,
                                 nullptr)
        ->Unit(benchmark::kMillisecond);
#endif
  for (const Sample& s : samples) {
    benchmark::RegisterBenchmark(("decode/" + s.name).c_str(), bench_decode, &s, decode_plain, nullptr)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode_progress/" + s.name).c_str(), bench_decode, &s, decode_progress,
                                 nullptr)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode_frontier/" + s.name).c_str(), bench_decode, &s, decode_frontier,
                                 nullptr)
        ->Unit(benchmark::kMillisecond);
#ifdef KARDO_BENCH_BASELINE
    benchmark::RegisterBenchmark(("decode_baseline/" + s.name).c_str(), bench_decode, &s, decode_baseline,
                                 nullptr)
        ->Unit(benchmark::kMillisecond);
#endif
#ifdef KARDO_BENCH_BASELINE_FRONTIER
    benchmark::RegisterBenchmark(("decode_frontier_baseline/" + s.name).c_str(), bench_decode, &s,
                                 decode_frontier_baseline, nullptr)
        ->Unit(benchmark::kMillisecond);
#endif
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
