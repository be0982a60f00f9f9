#include "file_metadata.h"

#include <unistd.h>

namespace kardo {

mode_t derived_mode(const struct stat& source, gid_t group) noexcept {
  mode_t mode = (source.st_mode & 0777) | 0600;
  if (group != source.st_gid) {
    const mode_t others = mode & 07;
    mode = (mode & ~mode_t{070}) | ((mode & 070) & (others << 3));
  }
  return mode;
}

bool take_owner_and_mode(int fd, const struct stat& source) noexcept {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_uid != source.st_uid || st.st_gid != source.st_gid) {
    // Refused for an ordinary user who is not in the group; the mode below
    // then takes the group the file really has into account.
    const uid_t uid = ::geteuid() == 0 ? source.st_uid : static_cast<uid_t>(-1);
    if (::fchown(fd, uid, source.st_gid) != 0) {
      // Kept as created.
    }
    if (::fstat(fd, &st) != 0) return false;
  }
  return ::fchmod(fd, derived_mode(source, st.st_gid)) == 0;
}

bool tighten_mode(int fd, const struct stat& current, const struct stat& source) noexcept {
  const mode_t want = ((current.st_mode & 0777) & derived_mode(source, current.st_gid)) | 0600;
  if ((current.st_mode & 07777) == want || ::fchmod(fd, want) == 0) return true;
  // Another user's file: acceptable only if it lets no one read who may not
  // read the source.
  return (current.st_mode & 044 & ~want) == 0;
}

void take_times(int fd, const struct stat& source) noexcept {
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (::futimens(fd, times) != 0) {
    // Times are a courtesy; the data is what the run promised.
  }
}

}  // namespace kardo
