#include "output_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <optional>
#include <pwd.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace kardo::platform {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows

// "dir/" and "name" of "dir/name"; "" and the name for a bare name.
void split(const std::string& path, std::string& folder, std::string& base) {
  const auto slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- the system calls, one job each

FileHandle open_folder(int at, const std::string& folder) {
  return FileHandle(::openat(at, folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool on_proc(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The text of the link open as `link` (O_PATH | O_NOFOLLOW); empty on failure.
std::string link_text(int link) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(link, "", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// The path of the file open as `fd`, as /proc shows it.
std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool in_group(uid_t uid, gid_t gid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  if (pw.pw_gid == gid) return true;
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
  }
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  return false;
}

// Whether uid's permission bits on `st` grant `want` (R_OK, W_OK, X_OK).
bool bits_allow(uid_t uid, const struct stat& st, int want) {
  if (uid == 0) return true;
  mode_t bits = st.st_mode & 07;
  if (st.st_uid == uid)
    bits = (st.st_mode >> 6) & 07;
  else if (in_group(uid, st.st_gid))
    bits = (st.st_mode >> 3) & 07;
  return (static_cast<int>(bits) & want) == want;
}

// The kernel's protected-symlink rule.
bool may_follow(const struct stat& folder, const struct stat& link) {
  const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

}  // namespace

int resolve_output(const char* path, OutputPlace& place) {
  std::string folder, base;
  split(path, folder, base);
  if (base.empty()) return EISDIR;
  FileHandle dir = open_folder(AT_FDCWD, folder);
  if (!dir.valid()) return errno;
  // Set when a /proc link led to a regular file: the walk goes on by its
  // path and must end at that same file.
  std::optional<struct stat> expected;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      if (expected) return EACCES;
      place.folder = std::move(dir);
      place.name = std::move(base);
      place.exists = false;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (expected && (expected->st_dev != st.st_dev || expected->st_ino != st.st_ino)) return EACCES;
      place.folder = std::move(dir);
      place.name = std::move(base);
      place.exists = true;
      place.st = st;
      return 0;
    }
    if (hops == kMaxLinks) return ELOOP;
    // The link itself, so that its owner and its text come from one inode.
    const FileHandle link(::openat(dir.get(), base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat lst, dst;
    if (!link.valid() || ::fstat(link.get(), &lst) != 0 || ::fstat(dir.get(), &dst) != 0) return errno;
    if (!S_ISLNK(lst.st_mode)) return EAGAIN;  // replaced meanwhile
    if (!may_follow(dst, lst)) return EACCES;
    if (lst.st_uid != ::geteuid() && lst.st_uid != 0) place.link_owners.push_back(lst.st_uid);
    // The kernel's own verdict, with whatever protections it enforces.
    const FileHandle through(::openat(dir.get(), base.c_str(), O_PATH | O_CLOEXEC));
    if (!through.valid() && errno != ENOENT) return errno;

    std::string text;
    if (on_proc(dir.get())) {
      // A link of /proc names an open file; its text is no path to follow.
      struct stat tst;
      if (!through.valid() || ::fstat(through.get(), &tst) != 0) return ENOENT;
      if (!S_ISREG(tst.st_mode)) {
        place.folder = std::move(dir);
        place.name = std::move(base);
        place.exists = true;
        place.st = tst;
        place.through_proc = true;
        return 0;
      }
      text = path_of(through.get());
      if (text.empty() || text[0] != '/') return EACCES;
      expected = tst;
    } else {
      text = link_text(link.get());
    }
    if (text.empty()) return ENOENT;
    split(text, folder, base);
    if (base.empty()) return EISDIR;
    dir = open_folder(dir.get(), folder);  // relative to the link's folder
    if (!dir.valid()) return errno;
  }
}

bool link_owners_may_replace(const OutputPlace& place, const struct stat& folder) {
  for (const uid_t uid : place.link_owners) {
    if (!bits_allow(uid, folder, W_OK | X_OK)) return false;
    if (place.exists && !may_replace_in(uid, folder, place.st)) return false;
  }
  return true;
}

bool link_owners_may_write(const OutputPlace& place, const struct stat& file) {
  for (const uid_t uid : place.link_owners)
    if (!bits_allow(uid, file, W_OK)) return false;
  return true;
}

bool may_replace_in(uid_t uid, const struct stat& folder, const struct stat& existing) noexcept {
  return !(folder.st_mode & S_ISVTX) || uid == 0 || existing.st_uid == uid || folder.st_uid == uid;
}

}  // namespace kardo::platform
