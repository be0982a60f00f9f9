#include "buffer.h"

#include <utility>

#include "platform/platform.h"

namespace kardo {

ByteBuffer::ByteBuffer(std::size_t size, bool huge_pages) noexcept {
  if (size == 0) return;
  // Aligning large areas to the huge-page size lets the kernel back them
  // with 2 MiB pages, which saves most TLB misses of the table-driven codec
  // and most page faults; from 1 MiB on, a whole huge page is worth it.
  const std::size_t align = huge_pages && size >= platform::HUGE_PAGE / 2 ? platform::HUGE_PAGE : 64;
  const std::size_t rounded = (size + align - 1) / align * align;
  void* p = platform::allocate_aligned(align, rounded);
  if (p == nullptr) return;
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
}

ByteBuffer::ByteBuffer(ByteBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  if (this != &o) {
    platform::free_aligned(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { platform::free_aligned(data_); }

}  // namespace kardo
