// Compresses a buffer with the installed codec and gets it back. Exits
// non-zero, saying why, on any mismatch.
#include <kardo/codec.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

// Decodes into a buffer of max_decoded_size bytes, as the header advises.
bool decode(const std::vector<std::uint8_t>& block, std::vector<std::uint8_t>& out) {
  out.assign(kardo::max_decoded_size(block.size()), 0);
  const kardo::DecodeResult r = kardo::decode_block(block, out);
  if (r.status != kardo::DecodeStatus::ok) {
    std::fprintf(stderr, "consumer: %s\n", kardo::decode_status_message(r.status));
    return false;
  }
  out.resize(r.size);
  return true;
}

}  // namespace

int main() {
  // Repeats every 251 bytes, with a change every 1,000: plenty of matches.
  std::vector<std::uint8_t> data(100000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i % 251) ^ (i / 1000));

  const std::vector<std::uint8_t> packed = kardo::encode_block(data);
  if (packed.empty() || packed.size() >= data.size()) return fail("buffer did not compress");
  std::vector<std::uint8_t> restored;
  if (!decode(packed, restored)) return fail("own block did not decode");
  if (restored != data) return fail("round trip changed the data");

  if (!kardo::encode_block(std::vector<std::uint8_t>{}).empty()) return fail("empty input gave a block");

  // The most a block can expand: "abcd", then one match of that entry whose
  // length code is 1,000 bytes of FF and FE, decoding to 255,262 bytes.
  std::vector<std::uint8_t> dense = {4, 'a', 'b', 'c', 'd', 0x57, 0x24};
  dense.insert(dense.end(), 1000, 0xFF);
  dense.push_back(0xFE);
  if (!decode(dense, restored)) return fail("max_decoded_size is too small");
  if (restored.size() != 8 + 255 * 1000 + 254) return fail("dense block decoded wrongly");
  return 0;
}
