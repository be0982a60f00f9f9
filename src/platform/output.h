// The file a run writes its result to, replaced as a whole or not at all.
// posix/ and windows/ implement it, each with what its system keeps of a
// file.
#pragma once

#include <memory>

namespace kardo::platform {

// What an output takes over from its source file: its identity (an output
// is never its source), its times and, on POSIX, its owner, permission bits
// and ACL. Read as soon as the source is open, before a read of it can
// change its access time.
class SourceStatus {
 public:
  SourceStatus();
  ~SourceStatus();
  SourceStatus(const SourceStatus&) = delete;
  SourceStatus& operator=(const SourceStatus&) = delete;

  // Opens the file `name` for reading (as open_for_reading) and reads its
  // status; its descriptor, which the caller closes, or -1 on failure. On
  // POSIX the folder that name is in is held too, walked as an output's
  // folder is (no link followed unchecked), so that an output named beside
  // it is made in the folder the input was read from, whatever is renamed
  // or swapped meanwhile.
  int open(const char* name);
  // The status of the open file fd; false on failure.
  bool read(int fd) noexcept;

  struct Data;  // the system's own record of it
  const Data& data() const noexcept { return *data_; }

 private:
  std::unique_ptr<Data> data_;
};

// Owns the output of one run. Normally that is a new temporary file beside
// the final one, which commit() puts in its place in one step; until then a
// file of that name is untouched, and the destructor (or an interrupt)
// removes the temporary file. On Linux the temporary file has no name until
// commit() (O_TMPFILE, where the file system has it), so that even a run
// that is killed or crashes leaves nothing behind. A device (or on POSIX a
// pipe) under the output name is written directly.
//
// On POSIX the temporary file is made in the folder of a symbolic link's
// target, in the folder as it was opened, whatever is renamed meanwhile;
// and an existing writable file in a folder that refuses new files is
// written in place and emptied if the run fails. On Windows a link under
// the name is replaced, and a folder that refuses new files fails the run.
class AtomicOutput {
 public:
  // Refuses (valid() false, nothing created or changed) when name is source
  // itself through any name, a folder, an empty name, an existing regular
  // file that is read-only, or (POSIX) reached through a link that is not
  // to be followed, or a file written in place or a pipe or device whose
  // owner may not read source; or when nothing can be written. On POSIX the new file
  // has source's owner, permission bits, ACL and extended attributes from
  // the start. source_fd is source open for reading.
  AtomicOutput(const char* name, int source_fd, const SourceStatus& source);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  bool valid() const noexcept;
  int fd() const noexcept;
  // Written in place: an interrupt empties the file, so no write of the
  // run may be under way on another thread when one comes. Never on
  // Windows.
  bool in_place() const noexcept;

  // After the last byte: sets source's times, closes and puts the file in
  // place. When it replaces a file, its data reaches the disk before the
  // rename and the rename before this returns, so that after a crash the
  // name holds the old file or the new one, whole. False if flushing,
  // closing or renaming failed; the earlier file is then still there and
  // the temporary one is removed.
  bool commit();

 private:
  class State;  // the system's own: where the output goes, how far it is
  std::unique_ptr<State> state_;
};

}  // namespace kardo::platform
