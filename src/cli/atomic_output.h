// The file a run writes its result to, replaced as a whole or not at all.
#pragma once

#include <string>

#include "archive/file_io.h"

#if defined(_WIN32)
#include "platform/platform.h"

namespace kardo {

using SourceStatus = platform::FileInfo;
bool source_status(int fd, SourceStatus& status) noexcept;

// On Windows: a new temporary file beside the final one, put in its place
// by commit() (MoveFileExW), removed by the destructor or an interrupt; a
// device under the output name is written directly. Refused as on POSIX:
// source itself through any name, a folder, an empty name, a read-only file.
class AtomicOutput {
 public:
  AtomicOutput(const char* name, int source_fd, const SourceStatus& source);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  bool valid() const noexcept { return file_.valid(); }
  int fd() const noexcept { return file_.get(); }
  // Never: a folder that refuses new files fails the run instead.
  bool in_place() const noexcept { return false; }
  bool commit();

 private:
  enum class Way { replace, direct };

  FileHandle file_;
  Way way_ = Way::replace;
  std::string temp_;
  std::string target_;
  SourceStatus source_{};
  bool committed_ = false;
};

}  // namespace kardo
#else
#include <sys/stat.h>

#include "extended_attributes.h"
#include "output_path.h"

namespace kardo {

// What an output takes over from its source file.
using SourceStatus = struct stat;
// The status of the open file fd; false on failure.
bool source_status(int fd, SourceStatus& status) noexcept;

// Owns the output of one run. Normally that is a new temporary file beside
// the final one (in the folder of a symbolic link's target), which commit()
// renames over the final name; until then a file of that name is untouched,
// and the destructor (or an interrupt) removes the temporary file. All of it
// happens in the folder as it was opened, whatever is renamed meanwhile. A
// device or pipe under the output name, or a link to one, is written
// directly; an existing writable file in a folder that refuses new files is
// written in place and emptied if the run fails.
class AtomicOutput {
 public:
  // Refuses (valid() false, nothing created or changed) when name is source
  // itself through any link, a folder, an empty name, an existing regular
  // file that is read-only, or reached through a link that is not to be
  // followed (output_path.h); or when nothing can be written. The new file
  // has source's owner, permission bits, ACL and extended attributes from
  // the start (file_metadata.h); source_fd is source open for reading.
  AtomicOutput(const char* name, int source_fd, const struct stat& source);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  bool valid() const noexcept { return file_.valid(); }
  int fd() const noexcept { return file_.get(); }
  // Written in place: an interrupt empties the file, so no write of the
  // run may be under way on another thread when one comes.
  bool in_place() const noexcept { return way_ == Way::in_place; }

  // After the last byte: sets source's times, closes and puts the file in
  // place. When it replaces a file, its data reaches the disk before the
  // rename and the rename before this returns, so that after a crash the
  // name holds the old file or the new one, whole. False if flushing,
  // closing or renaming failed; the earlier file is then still there and
  // the temporary one is removed.
  bool commit();

 private:
  enum class Way { replace, in_place, direct };
  enum : int { kFailed = -1 };

  // 0, an errno value from creating the file, or kFailed when a later step
  // on the new file failed.
  int create_temporary();
  bool open_in_place();
  bool open_direct();

  OutputPlace place_;
  FileHandle file_;
  Way way_ = Way::replace;
  std::string temp_;  // replace: the temporary file's name in place_.folder
  int source_fd_;
  struct stat source_ {};
  AccessAcl source_acl_;
  bool committed_ = false;
};

}  // namespace kardo
#endif
