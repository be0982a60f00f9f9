// The baseline revision's coders as codec_bench calls them
// (bench/CMakeLists.txt): in types of the standard library only, since that
// revision's own types, in its renamed namespace, are not today's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kardo_bench {

// Its encode_block(in, out), which takes a table for the call.
std::size_t baseline_encode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

struct BaselineDecoded {
  bool ok;
  std::size_t size;  // bytes written to out
};

// Its decode_block(in, out).
BaselineDecoded baseline_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;
// Its decoder through the streaming entry, all of the input there (built
// only for a revision that has that entry).
BaselineDecoded baseline_decode_frontier(std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out) noexcept;

}  // namespace kardo_bench
