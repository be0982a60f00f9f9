#include "output_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kardo {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

OutputFile create_output(const char* name, const struct stat& source) {
  // Never executable, never readable by more people than the source.
  const mode_t mode = (source.st_mode & 0666) | 0600;
  OutputFile out;

  out.file = FileHandle(::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.file.valid()) {
    if (::fstat(out.file.get(), &out.identity) != 0) return {};
    // A umask that takes away owner read/write would leave an unreadable
    // result; it is added back before anything is written.
    if ((out.identity.st_mode & 0600) != 0600 &&
        ::fchmod(out.file.get(), (out.identity.st_mode & 0777) | 0600) != 0)
      return {};
    return out;
  }
  if (errno != EEXIST) return {};

  out.file = FileHandle(::open(name, O_RDWR | O_CLOEXEC));
  if (!out.file.valid() || ::fstat(out.file.get(), &out.identity) != 0) return {};
  if (same_file(out.identity, source)) return {};
  if (!S_ISREG(out.identity.st_mode)) return out;  // a device or pipe: just write
  if ((out.identity.st_mode & 0222) == 0) return {};
  // Tighten the mode before truncating, so the new content is never exposed
  // under the old file's permissions.
  const mode_t want = (mode & ~current_umask()) | 0600;
  if ((out.identity.st_mode & 07777) != want && ::fchmod(out.file.get(), want) != 0)
    return {};
  if (::ftruncate(out.file.get(), 0) != 0) return {};
  return out;
}

void discard_output(const char* name, const struct stat& identity) {
  if (!S_ISREG(identity.st_mode)) return;
  struct stat st;
  if (::lstat(name, &st) == 0 && same_file(st, identity)) {
    ::unlink(name);
    return;
  }
  if (::stat(name, &st) == 0 && same_file(st, identity)) {
    if (::truncate(name, 0) != 0) {
      // Nothing more can be done; the run already reports its failure.
    }
  }
}

}  // namespace kardo
