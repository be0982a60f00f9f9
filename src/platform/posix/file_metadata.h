// What a written file takes over from the file it was made from (the
// archive from its source, the restored file from its archive): owner,
// permission bits and ACL, extended attributes and times, and never more
// access than the source grants.
#pragma once

#include <sys/stat.h>

#include "extended_attributes.h"

namespace kardo::platform {

// The permission bits of a file made from source: source's read, write and
// execute bits for owner, group and others, never setuid, setgid or sticky,
// always owner read and write. A file that could not be given source's group
// (group != source.st_gid) keeps for its group no more than source grants
// to others, and lets others read only where source lets its group read
// too (its members are others there), so that it is never readable by more
// people than source.
mode_t derived_mode(const struct stat& source, gid_t group) noexcept;

// source as far as access goes: with an ACL, the group bits of a mode are
// the ACL's mask, so they are replaced by what the owning group's entry
// really grants.
struct stat effective_source(const struct stat& source, const AccessAcl& acl) noexcept;

// For a file just created, before any byte is written: source's owner and
// group (as root; otherwise the group when the user is a member of it),
// no ACL entries of its own (a folder's default ACL gives some), then
// derived_mode of effective_source and source's ACL where the file system
// takes it. False if the file could be left open to more users than that:
// a file system that refuses the mode is accepted only when what it shows
// lets group and others read and write no more.
bool take_owner_and_access(int fd, const struct stat& source, const AccessAcl& acl) noexcept;
// The same, for a file whose status `now` was just read.
bool take_owner_and_access(int fd, struct stat now, const struct stat& source, const AccessAcl& acl) noexcept;

// Whether the owner of `file`, who may read it whatever its bits say, may
// read what source holds: the caller, root, or a user whose permission bits
// on source (with its ACL's owning group entry) grant reading. Entries
// for named users are not looked at, so a user who may read source only
// through one counts as one who may not.
bool owner_may_read(const struct stat& file, const struct stat& source, const AccessAcl& acl);

// Tightens an existing file that is written in place: it takes source's ACL
// or loses its own, and its bits are cut to derived_mode, never widened,
// always owner read and write. False, with nothing changed, if the file's
// owner may not read the source (owner_may_read); false if the bits could
// not be cut (another user's file) and the file would let group or others
// read what the source does not let them read.
bool tighten_access(int fd, const struct stat& current, const struct stat& source,
                    const AccessAcl& acl) noexcept;

// After the last write: source's access and modification times. Best
// effort (a file system or an owner that refuses them changes nothing else).
void take_times(int fd, const struct stat& source) noexcept;

}  // namespace kardo::platform
