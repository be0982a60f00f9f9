/*
 * Sits between the archive drivers and the platform's descriptor calls, mostly forwarding to them.
 * Header reading also turns short and failed reads into statuses, and Input settles once, at
 * construction, whether its reads can be cancelled.
 */
#include "file_io.h"

#include "platform/platform.h"

namespace kardo {

std::ptrdiff_t read_full(int fd, std::uint8_t* buf, std::size_t n) noexcept {
  return platform::read_full(fd, buf, n);
}

Status read_header(int fd, ArchiveHeader& h) noexcept {
  std::uint8_t bytes[HEADER_SIZE];
  const std::ptrdiff_t got = read_full(fd, bytes, HEADER_SIZE);
  if (got < 0) return Status::read_failed;
  // An empty input ends here too, with got at 0.
  if (got < static_cast<std::ptrdiff_t>(HEADER_SIZE)) return Status::not_archive;
  return parse_header(std::span<const std::uint8_t, HEADER_SIZE>(bytes), h);
}

Input::Input(int fd, const std::atomic<bool>* cancel) noexcept : fd_(fd), cancel_(nullptr) {
  platform::FileInfo info;
  // A descriptor whose kind cannot be found out is treated like a pipe, so its reads stay
  // cancellable. Only the pointer is kept: the flag must outlive this object.
  if (cancel != nullptr && (!platform::file_info(fd, info) || info.kind != platform::FileKind::regular))
    cancel_ = cancel;
}

std::ptrdiff_t Input::read_full(std::uint8_t* buf, std::size_t n) const noexcept {
  if (cancel_ == nullptr) return platform::read_full(fd_, buf, n);
  return platform::read_full_unless(fd_, buf, n, *cancel_);
}

bool seeks_back(int fd) noexcept { return !platform::writes_append(fd) && platform::tell(fd) >= 0; }

bool write_all(int fd, const std::uint8_t* buf, std::size_t n) noexcept {
  return platform::write_all(fd, buf, n);
}

bool pwrite_all(int fd, const std::uint8_t* buf, std::size_t n, std::int64_t at) noexcept {
  return platform::write_all_at(fd, buf, n, at);
}

}  // namespace kardo
