// Creating the file a run writes, without ever exposing or clobbering data
// that is not ours to touch.
#pragma once

#include <sys/stat.h>

#include "archive/file_io.h"

namespace kardo {

struct OutputFile {
  FileHandle file;
  struct stat identity {};  // of the file as created or truncated
};

// Creates name, or truncates it if it exists, for reading and writing. Its
// permission bits are source's read/write bits, always with owner read and
// write. Fails (invalid file) without truncating anything when name is
// source itself (through a link), is read-only, or cannot be opened.
OutputFile create_output(const char* name, const struct stat& source);

// Removes a file create_output made, after a failed run, so that no partial
// result is left looking complete. A file reached through a symbolic link is
// emptied instead of removed.
void discard_output(const char* name, const struct stat& identity);

}  // namespace kardo
