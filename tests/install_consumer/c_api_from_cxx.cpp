// The C header from C++, linked against the installed shared library.
#include <kardo/kardo.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main() {
  const std::vector<unsigned char> data(70000, 'k');
  std::vector<unsigned char> packed(kardo_compress_bound(data.size()));
  const size_t n = kardo_encode_block(data.data(), data.size(), packed.data(), packed.size());
  std::vector<unsigned char> back(data.size());
  size_t decoded = 0;
  const int st = kardo_decode_block(packed.data(), n, back.data(), back.size(), &decoded);
  // back starts as 70,000 zero bytes, so any byte the decoder leaves unwritten differs from the
  // 'k' in data.
  if (n == 0 || st != KARDO_OK || back != data) {
    std::fprintf(stderr, "c_api_from_cxx: round trip failed: %s\n", kardo_status_string(st));
    return 1;
  }
  // The macro is fixed at compile time while the function answers at run time, so mismatched
  // versions exit 1.
  if (std::strcmp(kardo_version_string(), KARDO_VERSION_STRING) != 0) return 1;
  return 0;
}
