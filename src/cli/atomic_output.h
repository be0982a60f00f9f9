// The file a run writes its result to, replaced as a whole or not at all.
#pragma once

#include <string>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "archive/file_io.h"
#include "platform/platform.h"

namespace kardo {

// What an output takes over from its source file.
#if defined(_WIN32)
using SourceStatus = platform::FileInfo;
#else
using SourceStatus = struct stat;
#endif
// The status of the open file fd; false on failure.
bool source_status(int fd, SourceStatus& status) noexcept;

// Owns the output of one run. Normally that is a new temporary file beside
// the final one (in the folder of a symbolic link's target), which commit()
// renames over the final name; until then a file of that name is untouched,
// and the destructor (or an interrupt) removes the temporary file. A device
// or pipe under the output name is written directly; an existing writable
// file in a folder where no file can be created is written in place and
// emptied if the run fails.
class AtomicOutput {
 public:
  // Refuses (valid() false, nothing created or changed) when name is source
  // itself through any link, a folder, an empty name, or an existing
  // regular file that is read-only; or when nothing can be written.
  // The new file has source's owner and permission bits from the start
  // (file_metadata.h).
  AtomicOutput(const char* name, const SourceStatus& source);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  bool valid() const noexcept { return file_.valid(); }
  int fd() const noexcept { return file_.get(); }

  // After the last byte: sets source's times, closes and puts the file in
  // place. False if closing or renaming failed; the earlier file is then
  // still there and the temporary one is removed.
  bool commit();

 private:
  enum class Way { replace, in_place, direct };

#if !defined(_WIN32)
  int create_temporary(const std::string& target);  // 0 or an errno value
  bool open_in_place(const std::string& target);
#endif

  FileHandle file_;
  Way way_ = Way::replace;
  std::string temp_;    // replace: the temporary file's name
  std::string target_;  // the name the result ends up under
  SourceStatus source_{};
  bool committed_ = false;
};

}  // namespace kardo
