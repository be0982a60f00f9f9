// The conveniences of the public header that build on encode_block and
// decode_block.
#include <kardo/codec.h>

#include <new>

namespace kardo {

std::vector<std::uint8_t> encode_block(std::span<const std::uint8_t> in, Strength strength) noexcept {
  if (in.empty() || in.size() > BLOCK_SIZE || !valid_strength(strength)) return {};
  std::vector<std::uint8_t> out;
  try {
    out.resize(max_compressed_size(in.size()));
  } catch (const std::bad_alloc&) {
    return {};
  }
  out.resize(encode_block(in, out, strength));
  try {
    out.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    // shrink_to_fit has no effect when it throws: out is still the block,
    // only with spare capacity.
  }
  return out;
}

const char* decode_status_message(DecodeStatus status) noexcept {
  switch (status) {
    case DecodeStatus::ok:
      return "ok";
    case DecodeStatus::truncated:
      return "truncated block";
    case DecodeStatus::overflow:
      return "block decodes to more than the output holds";
    case DecodeStatus::bad_match:
      return "match source before the start of the block";
    case DecodeStatus::no_memory:
      return "no memory for the decoder's table";
  }
  return "unknown decode status";
}

}  // namespace kardo
