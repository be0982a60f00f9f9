// Preloaded into kardo (LD_PRELOAD) to make single system calls fail the
// way some file systems do: KARDO_FAULT_FCHMOD=1 makes fchmod fail with
// EPERM (vfat, some FUSE and CIFS mounts), KARDO_FAULT_ACL=1 makes setting
// a POSIX ACL fail with EOPNOTSUPP (a file system without ACLs).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>

namespace {

bool fault(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

template <class F>
F next(const char* symbol) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

int fchmod(int fd, mode_t mode) {
  if (fault("KARDO_FAULT_FCHMOD")) {
    errno = EPERM;
    return -1;
  }
  static const auto real = next<int (*)(int, mode_t)>("fchmod");
  return real(fd, mode);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (fault("KARDO_FAULT_ACL") && std::strcmp(name, "system.posix_acl_access") == 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  static const auto real = next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  return real(fd, name, value, size, flags);
}

}  // extern "C"
