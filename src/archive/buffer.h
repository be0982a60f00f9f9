// A large byte area: allocated once, never zero-filled, backed by huge pages
// where the system offers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kardo {

class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  // Empty (data() == nullptr) when the memory cannot be obtained. Without
  // huge_pages the area is never backed by huge pages, so that only the
  // pages written to are taken: for an area much larger than what is likely
  // to be written into it.
  explicit ByteBuffer(std::size_t size, bool huge_pages = true) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& o) noexcept;
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ~ByteBuffer();

  std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return data_ == nullptr; }
  std::span<std::uint8_t> span() const noexcept { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kardo
