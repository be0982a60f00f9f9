// Shared by the fuzz targets: memory laid out so that the first stray byte
// faults, and a check that stays on in every build type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <sys/mman.h>
#include <unistd.h>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace kardo::fuzz {

// A mapping with an inaccessible page on each side. Memory from mmap is not
// watched by AddressSanitizer, so the guard pages are what catch an overrun.
class GuardedArea {
 public:
  explicit GuardedArea(std::size_t size) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    usable_ = (size + page_ - 1) / page_ * page_;
    void* p =
        ::mmap(nullptr, usable_ + 2 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    FUZZ_CHECK(p != MAP_FAILED);
    base_ = static_cast<std::uint8_t*>(p);
    FUZZ_CHECK(::mprotect(base_ + page_, usable_, PROT_READ | PROT_WRITE) == 0);
  }
  GuardedArea(const GuardedArea&) = delete;
  GuardedArea& operator=(const GuardedArea&) = delete;

  // The last n bytes before the trailing guard page.
  std::span<std::uint8_t> tail(std::size_t n) const {
    FUZZ_CHECK(n <= usable_);
    return {base_ + page_ + usable_ - n, n};
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t page_ = 0;
  std::size_t usable_ = 0;
};

// The input after its first byte, repeated data[0] / 16 + 1 times, so that
// short inputs still make runs, long matches and length codes past 255; in
// an allocation of exactly that size, so AddressSanitizer flags the first
// byte beyond. `size` is at least 1.
struct RepeatedInput {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
};

inline RepeatedInput repeated_input(const std::uint8_t* data, std::size_t size) {
  const std::size_t part = size - 1;
  const std::size_t reps = std::size_t{data[0]} / 16 + 1;
  RepeatedInput r{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[part * reps]), part * reps};
  for (std::size_t i = 0; i < reps; ++i) std::memcpy(r.bytes.get() + i * part, data + 1, part);
  return r;
}

}  // namespace kardo::fuzz
