// The run modes, each for one file name ("-": the standard streams). Each
// returns the exit status (0 or -1) and has printed its error report when it
// fails. `workers`: blocks coded at once (0: the archive layer's default).
#pragma once

#include "archive/header.h"

namespace kardo {

int run_compress(ArchiveHeader& header, char level, const char* name, unsigned workers);
int run_uncompress(ArchiveHeader& header, const char* name, unsigned workers);
// Restores into nothing: checks the archive, creates no file.
int run_test(ArchiveHeader& header, const char* name, unsigned workers);

}  // namespace kardo
