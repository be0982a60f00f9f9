// The run modes, each for one file name ("-": the standard streams). Each
// returns the exit status (0 or -1) and has printed its error report when it
// fails. `workers`: blocks coded at once (0: the archive layer's default).
#pragma once

#include <span>

#include "format/header.h"

namespace kardo {

struct CommandLine;
struct RecordAreas;
// `areas`: those of the runs before on the same thread, for a small file's
// record.
int run_compress(ArchiveHeader& header, const CommandLine& cl, const char* name, unsigned workers,
                 RecordAreas& areas);
int run_uncompress(ArchiveHeader& header, const char* name, unsigned workers, RecordAreas& areas);
// Restores into nothing: checks the archive, creates no file.
int run_test(ArchiveHeader& header, const char* name, unsigned workers, RecordAreas& areas);
// Lists each archive's members, records and sizes, then their total; -1
// when one of them cannot be listed.
int run_list(std::span<const char* const> names);

}  // namespace kardo
