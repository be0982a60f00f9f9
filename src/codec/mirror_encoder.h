// The stronger encoders (mirror_encoder.cpp), for encoder.cpp's entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encode_input.h"

namespace kardo::encode_detail {

// Codes a block of at least 1 + MIN_MATCH bytes, as encode_from does, with
// the parse of `strength` (above Strength::classic).
template <class Input>
std::size_t encode_mirror(const std::uint8_t* ip, std::uint8_t* out, Table& table, Input& input,
                          Strength strength) noexcept;

}  // namespace kardo::encode_detail
