/*
 * Tests an archive by running the same restore as uncompressing, with the output sent to a
 * discarding handle.
 */
#include "archive/file_io.h"
#include "command_line.h"
#include "messages.h"
#include "modes.h"
#include "pending_error.h"
#include "platform/platform.h"
#include "restore_steps.h"

namespace kardo {
namespace {

// Where a test restores to: the system's sink, which holds nothing.
FileHandle open_discarding_output() { return FileHandle(platform::open_discarding()); }

}  // namespace

int run_test(ArchiveHeader& header, const char* name, unsigned workers, RecordAreas& areas) {
  // Declared outside the branch so that a named file's handle lives until the restore returns;
  // left empty for standard input.
  FileHandle file;
  int in = -1;
  if (is_standard_stream(name)) {
    in = archive_from_standard_input();
    if (in < 0) return in;
  } else {
    file = FileHandle(platform::open_for_reading(name));
    if (!file.valid()) return fail_run(-1, SE_OPEN);
    in = file.get();
  }
  if (const int failed = open_archive(in, header)) return failed;
  const FileHandle nowhere = open_discarding_output();
  if (!nowhere.valid()) return fail_run(-1, SE_OPEN);
  // The null stands where run_uncompress passes its AtomicOutput, since a test creates no output
  // file.
  return restore_between(in, nowhere.get(), header, "Testing...\n", nullptr, workers, areas);
}

}  // namespace kardo
