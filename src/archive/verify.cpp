/*
 * Decodes a record again into scratch memory and passes it only when the status, the length and
 * the bytes all match the block.
 */
#include "verify.h"

#include <cstring>

namespace kardo {

bool restores_to(std::span<const std::uint8_t> coded, std::span<const std::uint8_t> original,
                 DecodeContext& ctx, ByteBuffer& scratch) noexcept {
  if (!ctx.valid()) ctx = DecodeContext();
  if (scratch.empty()) scratch = ByteBuffer(BLOCK_SIZE);
  if (!ctx.valid() || scratch.empty()) return false;
  const DecodeResult r = decode_block(coded, scratch.span(), ctx);
  // Sizes are compared first, so memcmp never reads past the end of original.
  return r.status == DecodeStatus::ok && r.size == original.size() &&
         (r.size == 0 || std::memcmp(scratch.data(), original.data(), r.size) == 0);
}

}  // namespace kardo
