#include "ordered_writer.h"

#include <algorithm>
#include <cstring>

#include "file_io.h"

namespace kardo {
namespace {
// Large enough to cost few calls, small enough that a file system's
// throttling of dirty pages acts on a steady stream rather than on whole
// blocks at once.
constexpr std::size_t kMaxCall = std::size_t{4} << 20;
}  // namespace

bool OrderedWriter::put(const std::uint8_t* p, std::size_t n) noexcept {
  for (std::size_t done = 0; done < n;) {
    const std::size_t k = std::min(kMaxCall, n - done);
    if (!write_all(fd_, p + done, k)) return false;
    done += k;
  }
  return true;
}

bool OrderedWriter::write(std::span<const std::uint8_t> data) noexcept {
  if (held_n_ != 0) {
    const std::size_t k = std::min(UNIT - held_n_, data.size());
    std::memcpy(held_.data() + held_n_, data.data(), k);
    held_n_ += k;
    data = data.subspan(k);
    if (held_n_ < UNIT) return true;
    held_n_ = 0;
    if (!put(held_.data(), UNIT)) return false;
  }
  const std::size_t whole = data.size() / UNIT * UNIT;
  if (!put(data.data(), whole)) return false;
  held_n_ = data.size() - whole;
  if (held_n_ != 0) std::memcpy(held_.data(), data.data() + whole, held_n_);
  return true;
}

bool OrderedWriter::flush() noexcept {
  const std::size_t n = held_n_;
  held_n_ = 0;
  return put(held_.data(), n);
}

}  // namespace kardo
