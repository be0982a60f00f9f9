#include "platform/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kardo::platform {

bool reach_of(const char* name, NameReach& reach) noexcept {
  try {
    const std::string path(name);
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    reach.last = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
      // No such folder: nothing is created or read in it while the run goes
      // on; the name alone tells it apart.
      reach.folder = FileId{};
      reach.last = path;
      reach.folder_takes_files = false;
    } else {
      reach.folder = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
      reach.folder_takes_files = ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    }
    reach.exists = ::stat(name, &st) == 0;
    if (!reach.exists) {
      struct stat link;
      // A link to nothing: its target may be made by another run.
      return errno == ENOENT && ::lstat(name, &link) != 0;
    }
    reach.file = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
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
