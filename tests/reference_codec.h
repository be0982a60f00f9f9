// The block codec written as plainly as the format reads, byte by byte and
// position by position. Tests hold the fast coder in src/codec/ to it: both
// must produce the same bytes and report the same status for any input.
#pragma once

#include <kardo/codec.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace kardo::reference {

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

}  // namespace kardo::reference
