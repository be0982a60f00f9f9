// What a written file takes over from the file it was made from (the
// archive from its source, the restored file from its archive): owner,
// permission bits and times, as gzip and zstd carry them.
#pragma once

#include <sys/stat.h>

namespace kardo {

// The permission bits of a file made from source: source's read, write and
// execute bits for owner, group and others, never setuid, setgid or sticky,
// always owner read and write. A file that could not be given source's group
// (group != source.st_gid) keeps for its group no more than source grants
// to others, so that it is never readable by more people than source.
mode_t derived_mode(const struct stat& source, gid_t group) noexcept;

// For a file just created, before any byte is written: source's owner and
// group (as root; otherwise the group when the user is a member of it),
// then derived_mode. False if the mode could not be set.
bool take_owner_and_mode(int fd, const struct stat& source) noexcept;

// Tightens an existing file that is written in place: its bits are cut to
// derived_mode, never widened, always owner read and write. False if they
// could not be changed (another user's file) and would let group or others
// read what the source does not let them read.
bool tighten_mode(int fd, const struct stat& current, const struct stat& source) noexcept;

// After the last write: source's access and modification times. Best
// effort (a file system or an owner that refuses them changes nothing else).
void take_times(int fd, const struct stat& source) noexcept;

}  // namespace kardo
