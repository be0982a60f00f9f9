// POSIX access ACLs and other extended attributes, read and written in the
// form the kernel itself keeps them (the attribute system.posix_acl_access,
// little-endian entries of tag, permission and id), which is all that ACL
// libraries do underneath, so no library is needed.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace kardo::platform {

// A file's access ACL; empty when it has none beyond its permission bits
// or its file system keeps none.
struct AccessAcl {
  std::vector<std::uint8_t> raw;
  bool empty() const noexcept { return raw.empty(); }
};

AccessAcl read_access_acl(int fd);

// What a source file has of both: the names of its extended attributes
// (each ending in a NUL; its access ACL is one of them where it has one)
// and that ACL. Most files have neither, which one call finds out.
struct SourceAttributes {
  std::vector<char> names;
  AccessAcl acl;
};
SourceAttributes read_source_attributes(int fd);

// The rights (0 to 7, as rwx) that the ACL really grants the file's owning
// group: its group entry, limited by the mask. -1 for an empty or
// malformed ACL. (With an ACL, the group bits of the mode are the mask.)
int owning_group_rights(const AccessAcl& acl) noexcept;

// The ACL for a file made from the ACL's file: its owner entry always
// grants read and write, and when the file could not get the source's
// group, the owning-group entry grants no more than others get, and
// others read only if the owning group may (derived_mode's rule).
AccessAcl acl_for_copy(const AccessAcl& acl, bool other_group);

// False when the file system or the owner refuses.
bool write_access_acl(int fd, const AccessAcl& acl) noexcept;
// Leaves fd with no access ACL beyond its mode bits; true when it has none
// afterwards (also where the file system keeps none).
bool remove_access_acl(int fd) noexcept;

// Copies `from`'s extended attributes to `to` where `to`'s file system and
// the caller's rights take them, except ACLs (above) and the security
// namespace (labels the system gives each file, and file capabilities,
// which a copy never inherits, as it never inherits setuid).
// `names` are from's, as read_source_attributes() found them.
void copy_extended_attributes(int from, const std::vector<char>& names, int to);

}  // namespace kardo::platform
