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

// ---- the system calls, one job each

FileHandle open_path(int at, const char* name, int flags) {
  return FileHandle(::openat(at, name, O_PATH | O_CLOEXEC | flags));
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

}  // namespace

bool bits_allow(uid_t uid, const struct stat& st, int want) {
  if (uid == 0) return true;
  mode_t bits = st.st_mode & 07;
  if (st.st_uid == uid)
    bits = (st.st_mode >> 6) & 07;
  else if (in_group(uid, st.st_gid))
    bits = (st.st_mode >> 3) & 07;
  return (static_cast<int>(bits) & want) == want;
}

namespace {

// The components of path, in order, empty ones and "." left out.
void push_components(const std::string& path, std::vector<std::string>& reversed) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at && path.compare(at, end - at, ".") != 0) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  reversed.insert(reversed.end(), parts.rbegin(), parts.rend());
}

}  // namespace

bool may_follow(const struct stat& folder, const struct stat& link) {
  const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

void split_path(const std::string& path, std::string& folder, std::string& base) {
  const auto slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

int walk_folder(int at, const std::string& path, WalkedFolder& folder) {
  // The walk starts at `at` or at the root, opened only where a descriptor
  // of it is needed (a link in it, or the end of the walk): its first
  // component opens from it by name.
  const bool absolute = path.starts_with('/');
  const int start_at = absolute ? AT_FDCWD : at;
  FileHandle dir;  // the folder reached; not open while that is the start
  const auto reached = [&] {
    if (!dir.valid()) dir = open_path(start_at, absolute ? "/" : ".", O_DIRECTORY);
    return dir.get();
  };
  std::vector<std::string> todo;  // the components still to walk, the next one last
  push_components(path, todo);
  for (int hops = 0; !todo.empty();) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    // A folder opens as one, never through a link (a link, like a file,
    // is "not a folder"): only what does not open is looked at. ".." is
    // the parent of the folder as it was opened.
    FileHandle next = dir.valid() ? open_path(dir.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW)
                      : absolute  ? open_path(AT_FDCWD, ("/" + name).c_str(), O_DIRECTORY | O_NOFOLLOW)
                                  : open_path(start_at, name.c_str(), O_DIRECTORY | O_NOFOLLOW);
    if (next.valid()) {
      dir = std::move(next);
      continue;
    }
    const int not_opened = errno;
    const int here = reached();
    if (here < 0) return errno;
    struct stat st;
    if (::fstatat(here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) return not_opened;  // not a folder, or swapped for one meanwhile
    if (++hops > kMaxLinks) return ELOOP;
    const FileHandle link = open_path(here, name.c_str(), O_NOFOLLOW);
    struct stat lst, dst;
    if (!link.valid() || ::fstat(link.get(), &lst) != 0 || ::fstat(here, &dst) != 0) return errno;
    if (!S_ISLNK(lst.st_mode)) return EAGAIN;  // replaced meanwhile
    if (!may_follow(dst, lst)) folder.refused_link = true;
    if (lst.st_uid != ::geteuid() && lst.st_uid != 0) folder.link_owners.push_back(lst.st_uid);
    if (on_proc(here)) {
      // A link of /proc names an open folder; its text is no path to follow.
      next = open_path(here, name.c_str(), O_DIRECTORY);
      if (!next.valid()) return errno;
      dir = std::move(next);
      continue;
    }
    const std::string text = link_text(link.get());
    if (text.empty()) return ENOENT;
    if (text.starts_with('/')) {
      dir = open_path(AT_FDCWD, "/", O_DIRECTORY);
      if (!dir.valid()) return errno;
    }
    push_components(text, todo);
  }
  if (reached() < 0) return errno;
  folder.fd = std::move(dir);
  return 0;
}

int resolve_output(const char* path, OutputPlace& place, const std::string& held_path,
                   const WalkedFolder* held) {
  std::string folder, base;
  split_path(path, folder, base);
  if (base.empty()) return EISDIR;
  // The folder, and the links that led there so far.
  const auto walk = [&place](int at, const std::string& folder_path, FileHandle& dir) {
    WalkedFolder walked;
    const int error = walk_folder(at, folder_path, walked);
    if (error != 0) return error;
    if (walked.refused_link) return EACCES;
    place.link_owners.insert(place.link_owners.end(), walked.link_owners.begin(), walked.link_owners.end());
    dir = std::move(walked.fd);
    return 0;
  };
  FileHandle dir;  // the folder, when opened here
  int at = -1;     // the folder: dir, or the held one
  if (held != nullptr && held->fd.valid() && folder == held_path) {
    if (held->refused_link) return EACCES;
    at = held->fd.get();
    place.link_owners = held->link_owners;
  } else if (const int error = walk(AT_FDCWD, folder, dir)) {
    return error;
  } else {
    at = dir.get();
  }
  // Set when a /proc link led to a regular file: the walk goes on by its
  // path and must end at that same file.
  std::optional<struct stat> expected;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::fstatat(at, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      if (expected) return EACCES;
      place.folder = FolderRef(std::move(dir), at);
      place.name = std::move(base);
      place.exists = false;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (expected && (expected->st_dev != st.st_dev || expected->st_ino != st.st_ino)) return EACCES;
      place.folder = FolderRef(std::move(dir), at);
      place.name = std::move(base);
      place.exists = true;
      place.st = st;
      return 0;
    }
    if (hops == kMaxLinks) return ELOOP;
    // The link itself, so that its owner and its text come from one inode.
    const FileHandle link(::openat(at, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat lst, dst;
    if (!link.valid() || ::fstat(link.get(), &lst) != 0 || ::fstat(at, &dst) != 0) return errno;
    if (!S_ISLNK(lst.st_mode)) return EAGAIN;  // replaced meanwhile
    if (!may_follow(dst, lst)) return EACCES;
    if (lst.st_uid != ::geteuid() && lst.st_uid != 0) place.link_owners.push_back(lst.st_uid);
    // The kernel's own verdict, with whatever protections it enforces.
    const FileHandle through(::openat(at, base.c_str(), O_PATH | O_CLOEXEC));
    if (!through.valid() && errno != ENOENT) return errno;

    std::string text;
    if (on_proc(at)) {
      // A link of /proc names an open file; its text is no path to follow.
      struct stat tst;
      if (!through.valid() || ::fstat(through.get(), &tst) != 0) return ENOENT;
      if (!S_ISREG(tst.st_mode)) {
        place.folder = FolderRef(std::move(dir), at);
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
    split_path(text, folder, base);
    if (base.empty()) return EISDIR;
    FileHandle next;
    if (const int error = walk(at, folder, next)) return error;  // relative to the link's folder
    dir = std::move(next);
    at = dir.get();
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
