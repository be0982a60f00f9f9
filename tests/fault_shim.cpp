// Preloaded into kardo (LD_PRELOAD) to make single system calls fail the
// way some file systems do: KARDO_FAULT_FCHMOD=1 makes fchmod fail with
// EPERM (vfat, some FUSE and CIFS mounts), KARDO_FAULT_ACL=1 makes setting
// a POSIX ACL fail with EOPNOTSUPP (a file system without ACLs),
// KARDO_FAULT_TMPFILE=1 makes creating an unnamed file (O_TMPFILE) fail with
// EOPNOTSUPP (a file system without them, or a system before Linux 3.11). And
// KARDO_FAULT_RESIZE=<path>:<bytes> changes the file at path by that many
// bytes (appended, or cut off its end when negative) just before it is
// first read: a file that another program writes while it is compressed.
// KARDO_FAULT_EIO_AT=<path>:<offset> makes every read of that file that
// would reach the byte at offset fail with EIO (a bad sector). Reads at an
// offset (pread) are caught as well as plain ones.
// KARDO_FAULT_SIGNAL_ON_NAMING=<signal number> makes the thread that just
// gave a file a name (linkat, or openat with O_CREAT|O_EXCL) receive that
// signal at once, as if another process had sent it then.
// KARDO_FAULT_CLOSE_LINKED=1 makes the close of a file that was just linked
// in by its descriptor (an unnamed file given its name) fail with EIO after
// it is closed, as a network file system reports a write it could not make.
// KARDO_FAULT_SLOW_EMPTY=1 makes every ftruncate to 0 bytes take 200 ms
// more once it is done: the thread that emptied a file written in place
// descheduled before the process ends, as on a loaded machine.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

namespace {

bool fault(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

template <class F>
F next(const char* symbol) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

// A name was just made: the signal KARDO_FAULT_SIGNAL_ON_NAMING names, if any.
void signal_on_naming() {
  const char* v = std::getenv("KARDO_FAULT_SIGNAL_ON_NAMING");
  if (v != nullptr && std::atoi(v) > 0) ::raise(std::atoi(v));
}

// The descriptor the last link was made from, or -1.
std::atomic<int> linked_fd{-1};

// The descriptor a successful linkat linked: the file itself (AT_EMPTY_PATH)
// or the one /proc/self/fd/N leads to.
void note_linked(int from_dir, const char* from, int flags) {
  static const char kProc[] = "/proc/self/fd/";
  if ((flags & AT_EMPTY_PATH) != 0 && from[0] == '\0')
    linked_fd = from_dir;
  else if (std::strncmp(from, kProc, sizeof kProc - 1) == 0)
    linked_fd = std::atoi(from + sizeof kProc - 1);
}

// Resizes the file KARDO_FAULT_RESIZE names once, when fd is that file.
// Threads that read meanwhile wait until it is resized, so that every read
// sees the new size.
void resize_once(int fd) {
  static std::atomic<bool> done{false};
  static std::mutex mu;
  const char* v = std::getenv("KARDO_FAULT_RESIZE");
  const char* colon = v != nullptr ? std::strrchr(v, ':') : nullptr;
  if (colon == nullptr || done.load()) return;
  const std::lock_guard lock(mu);
  if (done.load()) return;
  const std::string path(v, colon);
  const long long by = std::atoll(colon + 1);
  struct stat named {};
  struct stat opened {};
  if (::stat(path.c_str(), &named) != 0 || ::fstat(fd, &opened) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino)
    return;
  if (by < 0) {
    if (::truncate(path.c_str(), named.st_size + by) != 0) ::abort();
    done.store(true);
    return;
  }
  const int w = ::open(path.c_str(), O_WRONLY | O_APPEND);
  char grown[4096];
  std::memset(grown, 'g', sizeof grown);
  for (long long left = by; left > 0;) {
    const ssize_t n = ::write(w, grown, left < 4096 ? static_cast<size_t>(left) : sizeof grown);
    if (n <= 0) ::abort();
    left -= n;
  }
  ::close(w);
  done.store(true);
}

// Whether a read of n bytes from `at` of fd reaches the byte that
// KARDO_FAULT_EIO_AT names.
bool bad_sector(int fd, off_t at, size_t n) {
  const char* v = std::getenv("KARDO_FAULT_EIO_AT");
  const char* colon = v != nullptr ? std::strrchr(v, ':') : nullptr;
  if (colon == nullptr || n == 0) return false;
  const std::string path(v, colon);
  const long long bad = std::atoll(colon + 1);
  struct stat named {};
  struct stat opened {};
  if (::stat(path.c_str(), &named) != 0 || ::fstat(fd, &opened) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino)
    return false;
  return at <= bad && bad < at + static_cast<off_t>(n);
}

}  // namespace

extern "C" {

// A 32-bit build with large files names pread64 in its header for pread:
// there the one below is the only one.
#if !(defined(__GLIBC__) && !defined(__LP64__) && defined(__USE_FILE_OFFSET64))
ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  resize_once(fd);
  if (bad_sector(fd, at, n)) {
    errno = EIO;
    return -1;
  }
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return real(fd, buf, n, at);
}
#endif

#if defined(__GLIBC__) && !defined(__LP64__)
ssize_t pread64(int fd, void* buf, size_t n, off64_t at) {
  resize_once(fd);
  if (bad_sector(fd, static_cast<off_t>(at), n)) {
    errno = EIO;
    return -1;
  }
  static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  return real(fd, buf, n, at);
}
#endif

ssize_t read(int fd, void* buf, size_t n) {
  resize_once(fd);
  if (bad_sector(fd, ::lseek(fd, 0, SEEK_CUR), n)) {
    errno = EIO;
    return -1;
  }
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  return real(fd, buf, n);
}

int fchmod(int fd, mode_t mode) {
  if (fault("KARDO_FAULT_FCHMOD")) {
    errno = EPERM;
    return -1;
  }
  static const auto real = next<int (*)(int, mode_t)>("fchmod");
  return real(fd, mode);
}

// Both names, as for openat below.
#define KARDO_SHIM_FTRUNCATE(function, symbol, offset_type)           \
  int function(int fd, offset_type size) __asm__(symbol);             \
  int function(int fd, offset_type size) {                            \
    static const auto real = next<int (*)(int, offset_type)>(symbol); \
    const int r = real(fd, size);                                     \
    if (size == 0 && fault("KARDO_FAULT_SLOW_EMPTY")) {               \
      struct timespec pause {                                         \
        0, 200000000                                                  \
      };                                                              \
      while (::nanosleep(&pause, &pause) != 0) {                      \
      }                                                               \
    }                                                                 \
    return r;                                                         \
  }
KARDO_SHIM_FTRUNCATE(shim_ftruncate, "ftruncate", off_t)
KARDO_SHIM_FTRUNCATE(shim_ftruncate64, "ftruncate64", off64_t)
#undef KARDO_SHIM_FTRUNCATE

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (fault("KARDO_FAULT_ACL") && std::strcmp(name, "system.posix_acl_access") == 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  static const auto real = next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  return real(fd, name, value, size, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  const int r = real(from_dir, from, to_dir, to, flags);
  if (r == 0) {
    note_linked(from_dir, from, flags);
    signal_on_naming();
  }
  return r;
}

int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  const int r = real(fd);
  if (r == 0 && fd >= 0 && linked_fd.exchange(-1) == fd && fault("KARDO_FAULT_CLOSE_LINKED")) {
    errno = EIO;
    return -1;
  }
  return r;
}

#ifdef O_TMPFILE
// Both names, by their symbols (a 32-bit build with large files calls
// openat64, and its header renames openat to it).
#define KARDO_SHIM_OPENAT(function, symbol)                                                \
  int function(int dir, const char* path, int flags, ...) __asm__(symbol);                 \
  int function(int dir, const char* path, int flags, ...) {                                \
    mode_t mode = 0;                                                                       \
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {                           \
      va_list args;                                                                        \
      va_start(args, flags);                                                               \
      mode = static_cast<mode_t>(va_arg(args, unsigned));                                  \
      va_end(args);                                                                        \
    }                                                                                      \
    if ((flags & O_TMPFILE) == O_TMPFILE && fault("KARDO_FAULT_TMPFILE")) {                \
      errno = EOPNOTSUPP;                                                                  \
      return -1;                                                                           \
    }                                                                                      \
    static const auto real = next<int (*)(int, const char*, int, ...)>(symbol);            \
    const int fd = real(dir, path, flags, mode);                                           \
    if (fd >= 0 && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) signal_on_naming(); \
    return fd;                                                                             \
  }
KARDO_SHIM_OPENAT(shim_openat, "openat")
KARDO_SHIM_OPENAT(shim_openat64, "openat64")
#undef KARDO_SHIM_OPENAT
#endif

}  // extern "C"
