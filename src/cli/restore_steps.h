// What restoring and testing an archive share, whatever its two ends are.
#pragma once

#include "format/header.h"
#include "platform/output.h"

namespace kardo {

struct RecordAreas;

// Standard input, unless it is a terminal: STDIN_FILENO, or -1 with the
// error reported.
int archive_from_standard_input();

// Reads and checks the header into `header`. 0, or the failing exit status
// with the error reported.
int open_archive(int in, ArchiveHeader& header);

// From the banner and `heading` ("Uncompressing...\n") to the summary, the
// records after the header restored into out; `file` is the output to put
// in place at the end, null when there is none. `areas`: those of the runs
// before on the same thread, for a small record.
int restore_between(int in, int out, const ArchiveHeader& header, const char* heading,
                    platform::AtomicOutput* file, unsigned workers, RecordAreas& areas);

}  // namespace kardo
