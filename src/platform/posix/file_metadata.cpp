#include "file_metadata.h"

#include <unistd.h>

#include "output_path.h"

namespace kardo::platform {

mode_t derived_mode(const struct stat& source, gid_t group) noexcept {
  mode_t mode = (source.st_mode & 0777) | 0600;
  if (group != source.st_gid) {
    const mode_t others = mode & 07;
    mode = (mode & ~mode_t{070}) | ((mode & 070) & (others << 3));
    // Members of the source's group are others of this file: where the
    // source lets others read but not its group, nobody else reads it.
    if ((source.st_mode & 040) == 0) mode &= ~mode_t{004};
  }
  return mode;
}

struct stat effective_source(const struct stat& source, const AccessAcl& acl) noexcept {
  struct stat st = source;
  const int group = owning_group_rights(acl);
  if (group >= 0) st.st_mode = (st.st_mode & ~mode_t{070}) | static_cast<mode_t>(group) << 3;
  return st;
}

bool take_owner_and_access(int fd, const struct stat& source, const AccessAcl& acl) noexcept {
  struct stat st;
  return ::fstat(fd, &st) == 0 && take_owner_and_access(fd, st, source, acl);
}

bool take_owner_and_access(int fd, struct stat st, const struct stat& source, const AccessAcl& acl) noexcept {
  if (st.st_uid != source.st_uid || st.st_gid != source.st_gid) {
    // Refused for an ordinary user who is not in the group; the mode below
    // then takes the group the file really has into account.
    const uid_t uid = ::geteuid() == 0 ? source.st_uid : static_cast<uid_t>(-1);
    if (::fchown(fd, uid, source.st_gid) != 0) {
      // Kept as created.
    }
    if (::fstat(fd, &st) != 0) return false;
  }
  // Entries a folder's default ACL gave the file would count as soon as
  // the mode below opens its group bits.
  if (!remove_access_acl(fd)) return false;
  const mode_t want = derived_mode(effective_source(source, acl), st.st_gid);
  if (::fchmod(fd, want) != 0) {
    // vfat, some FUSE and CIFS mounts: the mount decides the bits.
    if (::fstat(fd, &st) != 0 || (st.st_mode & 066 & ~want) != 0) return false;
  }
  if (!acl.empty() && !write_access_acl(fd, acl_for_copy(acl, st.st_gid != source.st_gid))) {
    // No ACLs here: the mode alone, with the owning group's rights, holds.
  }
  return true;
}

bool owner_may_read(const struct stat& file, const struct stat& source, const AccessAcl& acl) {
  return file.st_uid == ::geteuid() || bits_allow(file.st_uid, effective_source(source, acl), R_OK);
}

bool tighten_access(int fd, const struct stat& current, const struct stat& source,
                    const AccessAcl& acl) noexcept {
  try {
    if (!owner_may_read(current, source, acl)) return false;
  } catch (...) {
    return false;
  }
  if (!acl.empty() && write_access_acl(fd, acl_for_copy(acl, current.st_gid != source.st_gid))) return true;
  // The file's own entries could let others read what the source does not.
  if (!remove_access_acl(fd)) return false;
  struct stat now;
  if (::fstat(fd, &now) != 0) return false;
  const mode_t want = ((now.st_mode & 0777) & derived_mode(effective_source(source, acl), now.st_gid)) | 0600;
  if ((now.st_mode & 07777) == want || ::fchmod(fd, want) == 0) return true;
  // Another user's file: acceptable only if it lets no one read who may not
  // read the source.
  return (now.st_mode & 044 & ~want) == 0;
}

void take_times(int fd, const struct stat& source) noexcept {
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (::futimens(fd, times) != 0) {
    // Times are a courtesy; the data is what the run promised.
  }
}

}  // namespace kardo::platform
