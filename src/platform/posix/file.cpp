/*
 * Wraps the POSIX calls on file descriptors: opening, status, seeking, and loops that move whole
 * buffers. The read and write loops cap each call at kMaxIo, retry after EINTR and carry on after
 * short transfers, so callers see a full buffer, the end of the input or an error. Where a
 * descriptor is non-blocking, read_full() and the writers sleep in wait_until(), whereas
 * read_some() reports kWouldBlock and leaves the waiting to its caller, for instance through
 * wait_readable().
 */
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include "platform/platform.h"
#include "write_gate.h"

namespace kardo::platform {

int open_for_reading(const char* name) noexcept { return ::open(name, O_RDONLY | O_CLOEXEC); }

int open_discarding() noexcept { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

bool close_file(int fd) noexcept { return ::close(fd) == 0; }

bool file_info(int fd, FileInfo& info) noexcept {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  info.kind = S_ISREG(st.st_mode)   ? FileKind::regular
              : S_ISDIR(st.st_mode) ? FileKind::directory
                                    : FileKind::other;
  // Pipes, devices and directories report 0, so a size of 0 does not by itself mean an empty file.
  info.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // An inode number is unique only within its device, so the identity needs both.
  info.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  constexpr std::int64_t kNs = 1000000000;
  info.accessed = static_cast<std::int64_t>(st.st_atim.tv_sec) * kNs + st.st_atim.tv_nsec;
  info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec;
  // Looks at the mode bits alone: true when owner, group and others all lack write permission,
  // even if the caller could write as root.
  info.read_only = (st.st_mode & 0222) == 0;
  return true;
}

std::int64_t tell(int fd) noexcept { return ::lseek(fd, 0, SEEK_CUR); }

// Succeeds only if the offset reached is the one asked for; a pipe, which cannot seek, gives -1
// and so false.
bool seek_to(int fd, std::int64_t at) noexcept { return ::lseek(fd, static_cast<off_t>(at), SEEK_SET) == at; }

bool truncate_to(int fd, std::int64_t size) noexcept {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool in_memory_file(int fd) noexcept {
#if defined(__linux__)
  constexpr unsigned long kTmpfs = 0x01021994, kRamfs = 0x858458f6;  // statfs(2)
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  // f_type is signed on some platforms; the cast lets it compare equal to a constant with the top
  // bit set.
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == kTmpfs || type == kRamfs;
#else
  (void)fd;
  return false;
#endif
}

bool writes_append(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  // If the flags cannot be read, the answer is the cautious one: the descriptor counts as
  // appending.
  return flags < 0 || (flags & O_APPEND) != 0;
}

void widen_pipe(int fd) noexcept {
#if defined(__linux__) && defined(F_SETPIPE_SZ)
  constexpr int kPipeBytes = 1 << 20;  // the most an unprivileged process gets by default
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  // Only ever enlarges the pipe. A refusal is ignored, since the pipe still works at its old size.
  if (now >= 0 && now < kPipeBytes) ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
#else
  (void)fd;
#endif
}

// Keeps each system call below the size Linux transfers in one go.
static constexpr std::size_t kMaxIo = 1 << 30;

// A descriptor an embedder left non-blocking says EAGAIN where a blocking one
// would wait; waiting for it here makes both behave the same.
static bool wait_until(int fd, short events) noexcept {
  pollfd p{fd, events, 0};
  for (;;) {
    // An error or hang-up on the descriptor also ends the wait; the caller's next read or write
    // then reports it.
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

static bool would_block() noexcept { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Returns fewer than n bytes only at the end of the input. After an error the result is -1, even
// if some bytes already reached buf.
std::ptrdiff_t read_full(int fd, std::uint8_t* buf, std::size_t n) noexcept {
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
  return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t read_full_at(int fd, std::uint8_t* buf, std::size_t n, std::int64_t at) noexcept {
  std::size_t got = 0;
  while (got < n) {
    const std::size_t want = n - got < kMaxIo ? n - got : kMaxIo;
    // pread leaves the descriptor's own offset alone, so the position is worked out anew from at
    // and got in each round.
    const ssize_t r = ::pread(fd, buf + got, want, static_cast<off_t>(at) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::ptrdiff_t>(got);
}

// Like read_full(), but gives up once cancel is set. Polling in slices of 100 ms bounds how long a
// silent pipe can delay noticing it. Cancellation and errors both return -1, so the caller tells
// them apart by its own flag.
std::ptrdiff_t read_full_unless(int fd, std::uint8_t* buf, std::size_t n,
                                const std::atomic<bool>& cancel) noexcept {
  constexpr int kPollMs = 100;
  std::size_t got = 0;
  while (got < n) {
    if (cancel.load(std::memory_order_relaxed)) return -1;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    const std::size_t want = n - got < kMaxIo ? n - got : kMaxIo;
    const ssize_t r = ::read(fd, buf + got, want);
    if (r < 0) {
      // poll can announce data that is gone by the time of the read; EAGAIN then goes back to the
      // cancel check and the poll.
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::ptrdiff_t>(got);
}

Readiness wait_readable(int fd, int timeout_ms) noexcept {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready > 0) return Readiness::ready;
  if (ready == 0) return Readiness::timed_out;
  // A signal is reported instead of retried, so the caller can react to it and decide how much of
  // its timeout is left.
  return errno == EINTR ? Readiness::interrupted : Readiness::failed;
}

// Makes one successful read and returns what it got, perhaps less than n; 0 is the end of the
// input.
std::ptrdiff_t read_some(int fd, std::uint8_t* buf, std::size_t n) noexcept {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n < kMaxIo ? n : kMaxIo);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    return would_block() ? kWouldBlock : -1;
  }
}

bool write_all(int fd, const std::uint8_t* buf, std::size_t n) noexcept {
  while (n > 0) {
    const std::size_t want = n < kMaxIo ? n : kMaxIo;
    ssize_t w;
    {
      // The gate's scope is the system call alone, so it is not held while wait_until() sleeps for
      // a slow reader.
      const GatedWrite gate(fd);
      w = ::write(fd, buf, want);
    }
    if (w < 0) {
      if (errno == EINTR || (would_block() && wait_until(fd, POLLOUT))) continue;
      return false;
    }
    // Zero bytes written for a non-empty request counts as failure; retrying could loop forever.
    if (w == 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool write_all_at(int fd, const std::uint8_t* buf, std::size_t n, std::int64_t at) noexcept {
  while (n > 0) {
    const std::size_t want = n < kMaxIo ? n : kMaxIo;
    ssize_t w;
    {
      const GatedWrite gate(fd);
      // On Linux, pwrite to an O_APPEND descriptor appends whatever the offset says, so positioned
      // writes need a descriptor for which writes_append() is false.
      w = ::pwrite(fd, buf, want, static_cast<off_t>(at));
    }
    if (w < 0) {
      if (errno == EINTR || (would_block() && wait_until(fd, POLLOUT))) continue;
      return false;
    }
    if (w == 0) return false;
    buf += w;
    // The offset moves with the buffer, so a short write resumes where it stopped: 10 bytes at
    // 100, cut after 4, go on with 6 at 104.
    at += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace kardo::platform
