#include <cstdio>
#include <cstring>
#include <string>

#include "archive/file_io.h"
#include "archive/statistics.h"
#include "archive/streams.h"
#include "atomic_output.h"
#include "messages.h"
#include "modes.h"
#include "pending_error.h"
#include "platform/platform.h"
#include "status_error.h"
#include "workers.h"

namespace kardo {
int run_uncompress(ArchiveHeader& header, const char* name) {
  const std::size_t len = std::strlen(name);
  // The restored name drops the last four characters, whatever they are.
  if (len < 4) return fail_run(-1, SE_OPEN);
  const std::string out_name(name, len - 4);

  FileHandle input(platform::open_for_reading(name));
  SourceStatus source;
  if (!input.valid() || !source_status(input.get(), source)) return fail_run(-1, SE_OPEN);

  // The header is checked before the output exists, so that a file that is
  // not an archive never costs an unrelated file its content.
  const Status head = read_header(input.get(), header);
  if (head != Status::ok) return fail_status(head, FE_UNCOMPRESS);

  AtomicOutput out(out_name.c_str(), source);
  if (!out.valid()) return fail_run(-1, SE_OPEN);

  print_banner();
  std::printf("Uncompressing...\n");
  StreamOptions opt;
  opt.workers = worker_count();
  opt.on_block = [](const Progress& p) { std::fputs(uncompress_progress(p.out_bytes).c_str(), stdout); };
  Progress totals;
  Status st = uncompress_archive(input.get(), out.fd(), header, opt, totals);
  if (st == Status::ok && !out.commit()) st = Status::write_failed;
  if (st != Status::ok) return fail_status(st, FE_UNCOMPRESS);
  std::fputs(uncompress_summary(totals.out_bytes, totals.busy_ms).c_str(), stdout);
  std::printf("\n");
  return 0;
}

}  // namespace kardo
