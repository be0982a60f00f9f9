#include "stack_room.h"

#include <cstddef>

namespace kardo {

[[gnu::noinline]] void reserve_stack_room() noexcept {
  constexpr std::size_t kRoom = std::size_t{768} << 10;  // the table and a margin for frames
  constexpr std::size_t kPage = 4096;
  unsigned char room[kRoom];
  volatile unsigned char* const touch = room;
  for (std::size_t i = 0; i < kRoom; i += kPage) touch[i] = 0;
}

}  // namespace kardo
