// Where an output name leads: the folder that will hold the result (held
// open, so that renaming or replacing it mid-run changes nothing) and the
// name in it, after following the name's symbolic links one at a time.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/file_handle.h"

namespace kardo::platform {

// An O_PATH descriptor of a folder: opened for it, or borrowed from a
// folder held open elsewhere for longer (the input's, which the output is
// made beside: no second descriptor of it per file).
class FolderRef {
 public:
  FolderRef() = default;
  FolderRef(FileHandle owned, int borrowed) noexcept
      : owned_(std::move(owned)), fd_(owned_.valid() ? owned_.get() : borrowed) {}
  int get() const noexcept { return fd_; }

 private:
  FileHandle owned_;
  int fd_ = -1;
};

struct OutputPlace {
  FolderRef folder;
  std::string name;     // a name in folder, never a symbolic link unless through_proc
  bool exists = false;  // something stands under name
  struct stat st {};    // what stands there (the link's target when through_proc)
  // name is a /proc link to a pipe, socket or device, opened by following
  // it: such a link names an open file, not a path.
  bool through_proc = false;
  // The owners of the links followed on the way, other than the caller and
  // root: a link may only lead where its owner could write.
  std::vector<uid_t> link_owners;
};

// A folder opened by walk_folder, with what its walk saw.
struct WalkedFolder {
  FileHandle fd;  // an O_PATH descriptor of it
  // The owners of the links followed on the way, other than the caller
  // and root.
  std::vector<uid_t> link_owners;
  // A link on the way that the protected-symlink rule would not follow.
  bool refused_link = false;
};

// Opens the folder `path` names, relative to the folder `at` (AT_FDCWD: the
// current one; an empty path: that folder itself), one component at a time
// and never letting the kernel follow a link: each link is followed by its
// text, and what resolve_output requires of a link applies to it. So a
// folder renamed, or swapped for a link, while it is walked never leads
// elsewhere unnoticed. A link of /proc (which names an open file) is opened
// by the kernel. Returns 0 or an errno value; a link the protected-symlink
// rule refuses is followed, and noted.
int walk_folder(int at, const std::string& path, WalkedFolder& folder);

// The kernel's protected-symlink rule, whatever the system enforces: in a
// sticky folder that anyone may write, only links of the caller or of the
// folder's owner are followed.
bool may_follow(const struct stat& folder, const struct stat& link);

// "dir/" and "name" of "dir/name"; "" and the name for a bare name.
void split_path(const std::string& path, std::string& folder, std::string& base);

// Follows `path` to the place a result would be written. A link is
// followed only as the kernel's protected-symlink rule allows, whether or
// not the system enforces it (in a sticky folder that anyone may write,
// only links of the caller or of the folder's owner), and only when the
// kernel itself would follow it; the folders on the way are walked so too
// (walk_folder). When `held` is given and path's folder part is held_path,
// the walk starts from it instead: the folder that part named when it was
// walked before (the input's), whatever it names now; place.folder may then
// borrow held's descriptor, so held outlives place. Returns 0, or an errno
// value (EACCES for a refused link).
int resolve_output(const char* path, OutputPlace& place, const std::string& held_path = {},
                   const WalkedFolder* held = nullptr);

// Whether every link owner of `place` could create or replace place.name
// in the folder `folder` (its mode bits and sticky bit).
bool link_owners_may_replace(const OutputPlace& place, const struct stat& folder);
// Whether every link owner of `place` could write to the file `file`.
bool link_owners_may_write(const OutputPlace& place, const struct stat& file);

// Whether uid's permission bits on `st` grant `want` (R_OK, W_OK, X_OK);
// always for root.
bool bits_allow(uid_t uid, const struct stat& st, int want);

// Whether user `uid` may replace `existing` in `folder` by renaming over it:
// a sticky folder (such as /tmp) lets only the file's or the folder's
// owner, or root, do it.
bool may_replace_in(uid_t uid, const struct stat& folder, const struct stat& existing) noexcept;

}  // namespace kardo::platform
