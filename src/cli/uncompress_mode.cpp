#include <cstring>
#include <string>

#include "archive/file_io.h"
#include "command_line.h"
#include "messages.h"
#include "modes.h"
#include "pending_error.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "restore_steps.h"

namespace kardo {

int run_uncompress(ArchiveHeader& header, const char* name, unsigned workers, RecordAreas& areas) {
  if (is_standard_stream(name)) {
    const int in = archive_from_standard_input();
    if (in < 0) return in;
    if (const int failed = open_archive(in, header)) return failed;
    return restore_between(in, platform::kStdout, header, "Uncompressing...\n", nullptr, workers, areas);
  }
  const std::size_t len = std::strlen(name);
  // The restored name drops the last four characters, whatever they are.
  if (len < 4) return fail_run(-1, SE_OPEN);
  const std::string out_name(name, len - 4);

  platform::SourceStatus source;
  FileHandle input(source.open(name));
  if (!input.valid()) return fail_run(-1, SE_OPEN);

  // The header is checked before the output exists, so that a file that is
  // not an archive never costs an unrelated file its content.
  if (const int failed = open_archive(input.get(), header)) return failed;

  platform::AtomicOutput out(out_name.c_str(), input.get(), source);
  if (!out.valid()) return fail_run(-1, SE_OPEN);
  return restore_between(input.get(), out.fd(), header, "Uncompressing...\n", &out, workers, areas);
}

}  // namespace kardo
