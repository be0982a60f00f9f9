/*
 * Takes an archive from its input descriptor through header check, record restore and commit,
 * turning a failed Status into a reported exit status. open_archive comes before restore_between,
 * which needs the header it fills.
 */
#include "restore_steps.h"

#include <cstdio>

#include "archive/file_io.h"
#include "archive/streams.h"
#include "console.h"
#include "messages.h"
#include "pending_error.h"
#include "platform/platform.h"
#include "statistics.h"
#include "status_error.h"

namespace kardo {

int archive_from_standard_input() {
  return is_terminal(platform::kStdin) ? fail_run(FE_UNCOMPRESS, SE_TERMINAL_IN) : platform::kStdin;
}

int open_archive(int in, ArchiveHeader& header) {
  const Status head = read_header(in, header);
  return head == Status::ok ? 0 : fail_status(head, FE_UNCOMPRESS);
}

int restore_between(int in, int out, const ArchiveHeader& header, const char* heading,
                    platform::AtomicOutput* file, unsigned workers, RecordAreas& areas) {
  print_banner();
  say(heading);
  StreamOptions opt;
  opt.workers = workers;
  opt.areas = &areas;
  opt.write_on_caller = file != nullptr && file->in_place();  // an interrupt empties it
  opt.on_block = [](const Progress& p) { say(uncompress_progress(p.out_bytes).c_str()); };
  Progress totals;
  Status st = restore_archive(in, out, header, opt, totals);
  // Commits only after every record restored. A failed commit becomes write_failed, so it takes
  // the same error path and the success summary is not printed.
  if (st == Status::ok && file != nullptr && !file->commit()) st = Status::write_failed;
  if (st != Status::ok) return fail_status(st, FE_UNCOMPRESS);
  say(uncompress_summary(totals.out_bytes, totals.busy_ms).c_str());
  say("\n");
  return 0;
}

}  // namespace kardo
