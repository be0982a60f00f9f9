#include "file_io.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kardo {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

FileHandle::~FileHandle() { close(); }

bool FileHandle::close() noexcept {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0;
}

// Keeps each system call below the size Linux transfers in one go.
static constexpr std::size_t kMaxIo = 1 << 30;

// A descriptor an embedder left non-blocking says EAGAIN where a blocking one
// would wait; waiting for it here makes both behave the same.
static bool wait_until(int fd, short events) noexcept {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

static bool would_block() noexcept { return errno == EAGAIN || errno == EWOULDBLOCK; }

ssize_t read_full(int fd, std::uint8_t* buf, std::size_t n) noexcept {
  std::size_t got = 0;
  while (got < n) {
    const std::size_t want = n - got < kMaxIo ? n - got : kMaxIo;
    const ssize_t r = ::read(fd, buf + got, want);
    if (r < 0) {
      if (errno == EINTR || (would_block() && wait_until(fd, POLLIN))) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

Input::Input(int fd, const std::atomic<bool>* cancel) noexcept : fd_(fd), cancel_(nullptr) {
  struct stat st;
  if (cancel != nullptr && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) cancel_ = cancel;
}

ssize_t Input::read_full(std::uint8_t* buf, std::size_t n) const noexcept {
  if (cancel_ == nullptr) return kardo::read_full(fd_, buf, n);
  constexpr int kPollMs = 100;
  std::size_t got = 0;
  while (got < n) {
    if (cancel_->load(std::memory_order_relaxed)) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    const std::size_t want = n - got < kMaxIo ? n - got : kMaxIo;
    const ssize_t r = ::read(fd_, buf + got, want);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool seeks_back(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0 && ::lseek(fd, 0, SEEK_CUR) >= 0;
}

bool write_all(int fd, const std::uint8_t* buf, std::size_t n) noexcept {
  while (n > 0) {
    const std::size_t want = n < kMaxIo ? n : kMaxIo;
    const ssize_t w = ::write(fd, buf, want);
    if (w < 0) {
      if (errno == EINTR || (would_block() && wait_until(fd, POLLOUT))) continue;
      return false;
    }
    if (w == 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool pwrite_all(int fd, const std::uint8_t* buf, std::size_t n, off_t at) noexcept {
  while (n > 0) {
    const std::size_t want = n < kMaxIo ? n : kMaxIo;
    const ssize_t w = ::pwrite(fd, buf, want, at);
    if (w < 0) {
      if (errno == EINTR || (would_block() && wait_until(fd, POLLOUT))) continue;
      return false;
    }
    if (w == 0) return false;
    buf += w;
    at += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace kardo
