// The file operations by name that AtomicOutput is made of on Windows.
// Names are UTF-8.
#pragma once

#include <string>

#include "platform/platform.h"

namespace kardo::platform {

enum class Probe { absent, found, failed };
// What stands under name now (following links); info is set when found.
Probe probe_file(const char* name, FileInfo& info) noexcept;

// Opens an existing file or device for writing from its start, without
// emptying it. -1 on failure.
int open_for_writing(const char* name) noexcept;

// A new empty file beside target (same folder, hidden, named after it),
// opened for reading and writing; its name goes to temp. -1 on failure.
int create_temporary(const std::string& target, std::string& temp) noexcept;

// Makes the open file's data reach the disk (FlushFileBuffers). False on
// failure.
bool flush_file(int fd) noexcept;

// Puts from in to's place in one step, replacing a file there. The rename
// is written through; the file's data is not (flush_file first).
bool replace_file(const std::string& from, const std::string& to) noexcept;
bool remove_file(const std::string& name) noexcept;

// Gives the open file source's access and modification times; best effort.
void take_times(int fd, const FileInfo& source) noexcept;

}  // namespace kardo::platform
