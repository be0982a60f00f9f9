#include "platform/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kardo::platform {
namespace {

FileId id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

bool reach_of(const char* name, NameReach& reach) noexcept {
  try {
    const std::string path(name);
    const std::size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    reach.last = slash == std::string::npos ? path : path.substr(slash + 1);
    // Names in one folder mostly come one after another: it is looked at
    // once for them.
    if (folder != reach.folder_name) {
      struct stat st;
      reach.folder_name = std::move(folder);
      reach.folder_found = ::stat(reach.folder_name.c_str(), &st) == 0;
      reach.folder = reach.folder_found ? id_of(st) : FileId{};
      reach.folder_takes_files = reach.folder_found && ::faccessat(AT_FDCWD, reach.folder_name.c_str(),
                                                                   W_OK | X_OK, AT_EACCESS) == 0;
    }
    // No such folder: nothing is made or read in it while the run goes on;
    // the name alone tells it apart.
    if (!reach.folder_found) reach.last = path;
    struct stat st;
    if (::lstat(name, &st) != 0) {
      reach.exists = false;
      return errno == ENOENT || errno == ENOTDIR;
    }
    // A link to nothing: its target may be made by another run.
    if (S_ISLNK(st.st_mode) && ::stat(name, &st) != 0) return false;
    reach.exists = true;
    reach.file = id_of(st);
    reach.kind = S_ISREG(st.st_mode)   ? FileKind::regular
                 : S_ISDIR(st.st_mode) ? FileKind::directory
                                       : FileKind::other;
    reach.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kardo::platform
