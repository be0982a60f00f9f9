// What a file name reaches, so that a program handling several names can
// tell which of them may meet: the same file, or one's output another's
// input.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace kardo::platform {

struct NameReach {
  FileId folder;     // the folder the name's last part is in, links followed
  std::string last;  // that last part
  bool exists = false;
  FileId file;  // when it exists: the file, links followed
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;  // regular files only
  // Whether a new file can be made in the folder, as far as its permissions
  // tell beforehand.
  bool folder_takes_files = false;
  // The folder as named, and whether it was found: kept for the next name
  // given the same NameReach, which is then not looked up again.
  std::string folder_name;
  bool folder_found = false;
};

// False when the system gives no such identities (Windows), or when the
// name is a link to nothing, whose target a run could create. A `reach`
// used for an earlier name in the same folder keeps what it found of the
// folder.
bool reach_of(const char* name, NameReach& reach) noexcept;

}  // namespace kardo::platform
