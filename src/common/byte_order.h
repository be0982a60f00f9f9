// Little-endian integers in byte arrays (archive fields, block codes, hash
// input, ACL entries): the same values on every host. Header-only, so that
// every layer may use it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kardo {

// v with its bytes in the opposite order.
template <class U>
constexpr U byte_reversed(U v) noexcept {
  U r = 0;
  for (std::size_t i = 0; i < sizeof v; ++i) r = static_cast<U>(r << 8 | (v >> (8 * i) & 0xFF));
  return r;
}

// A plain load, its bytes reversed on big-endian hosts: on little-endian ones
// it is one unaligned load, which the compiler can also schedule and vectorise
// in a loop (a value assembled from single bytes hashed at about 5 GB/s
// against 9 in the XXH3 stripe loop, g++ 12 -O3 on x86-64).
template <class U>
inline U load_le(const std::uint8_t* p) noexcept {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = byte_reversed(v);
  return v;
}

inline std::uint16_t load_u16(const std::uint8_t* p) noexcept { return load_le<std::uint16_t>(p); }
inline std::uint32_t load_u32(const std::uint8_t* p) noexcept { return load_le<std::uint32_t>(p); }
inline std::uint64_t load_u64(const std::uint8_t* p) noexcept { return load_le<std::uint64_t>(p); }

inline void store_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace kardo
