// Any block encodes into exactly max_compressed_size(n) bytes and decodes
// back to itself into exactly n bytes. Byte 0 repeats the rest up to 16
// times, so that short inputs still make long matches and length codes
// past 255.
#include <kardo/codec.h>

#include <cstring>
#include <memory>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Reused: each call starts from a freshly filled table.
  static kardo::EncodeContext enc;
  static kardo::DecodeContext dec;
  FUZZ_CHECK(enc.valid() && dec.valid());
  // Every area below is its own allocation of exactly the size the call is
  // allowed to touch, so AddressSanitizer flags the first byte beyond it.
  const kardo::fuzz::RepeatedInput block = kardo::fuzz::repeated_input(data, size);
  const std::size_t n = block.size;
  if (n == 0) {
    std::uint8_t out[8];
    FUZZ_CHECK(kardo::encode_block({}, out, enc) == 0);
    return 0;
  }

  const std::span<const std::uint8_t> in(block.bytes.get(), n);

  const std::size_t bound = kardo::max_compressed_size(n);
  const std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[bound]);
  FUZZ_CHECK(kardo::encode_block(in, {area.get(), bound - 1}, enc) == 0);
  const std::size_t clen = kardo::encode_block(in, {area.get(), bound}, enc);
  FUZZ_CHECK(clen > 0 && clen <= bound);

  const std::unique_ptr<std::uint8_t[]> comp(new std::uint8_t[clen]);
  std::memcpy(comp.get(), area.get(), clen);
  const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[n]);
  const kardo::DecodeResult r = kardo::decode_block({comp.get(), clen}, {out.get(), n}, dec);
  FUZZ_CHECK(r.status == kardo::DecodeStatus::ok);
  FUZZ_CHECK(r.size == n);
  FUZZ_CHECK(std::memcmp(out.get(), block.bytes.get(), n) == 0);

  // One byte less room than the block needs is reported, not overrun.
  const std::unique_ptr<std::uint8_t[]> short_out(new std::uint8_t[n - 1]);
  const kardo::DecodeResult cut = kardo::decode_block({comp.get(), clen}, {short_out.get(), n - 1}, dec);
  FUZZ_CHECK(cut.status == kardo::DecodeStatus::overflow);
  return 0;
}
