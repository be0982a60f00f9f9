// The two run modes. Each returns the exit status (0 or -1) and has printed
// its error report when it fails.
#pragma once

#include "archive/header.h"

namespace kardo {

int run_compress(ArchiveHeader& header, char level, const char* name);
int run_uncompress(ArchiveHeader& header, const char* name);

}  // namespace kardo
