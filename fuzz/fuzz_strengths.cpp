// Any block, coded at every strength, decodes back to itself, and an
// output area one byte short of the worst case is refused. Byte 0 repeats
// the rest up to 16 times (as in fuzz_round_trip), so that short inputs
// still make runs, long matches and length codes past 255.
#include <kardo/codec.h>

#include <cstring>
#include <memory>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static kardo::EncodeContext enc;
  static kardo::DecodeContext dec;
  FUZZ_CHECK(enc.valid() && dec.valid());
  const kardo::fuzz::RepeatedInput block = kardo::fuzz::repeated_input(data, size);
  const std::size_t n = block.size;
  const std::span<const std::uint8_t> in(block.bytes.get(), n);
  // Areas of exactly the size each call may touch, so AddressSanitizer
  // flags the first byte beyond.
  const std::size_t bound = kardo::max_compressed_size(n);
  const std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[bound]);
  const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[n]);

  for (int s = static_cast<int>(kardo::Strength::classic); s <= static_cast<int>(kardo::STRONGEST); ++s) {
    const auto strength = static_cast<kardo::Strength>(s);
    FUZZ_CHECK(kardo::encode_block(in, {area.get(), bound - 1}, enc, strength) == 0);
    const std::size_t clen = kardo::encode_block(in, {area.get(), bound}, enc, strength);
    FUZZ_CHECK(clen > 0 && clen <= bound);
    const std::unique_ptr<std::uint8_t[]> comp(new std::uint8_t[clen]);
    std::memcpy(comp.get(), area.get(), clen);
    const kardo::DecodeResult r = kardo::decode_block({comp.get(), clen}, {out.get(), n}, dec);
    FUZZ_CHECK(r.status == kardo::DecodeStatus::ok);
    FUZZ_CHECK(r.size == n);
    FUZZ_CHECK(std::memcmp(out.get(), block.bytes.get(), n) == 0);
  }
  return 0;
}
