#include <cstdio>
#include <string>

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
int run_compress(ArchiveHeader& header, char level, const char* name) {
  header.level = static_cast<std::uint8_t>(level);
  FileHandle input(platform::open_for_reading(name));
  SourceStatus source;
  if (!input.valid() || !source_status(input.get(), source)) return fail_run(-1, SE_OPEN);

  const std::string out_name = std::string(name) + ".krd";
  AtomicOutput out(out_name.c_str(), source);
  if (!out.valid()) return fail_run(-1, SE_OPEN);

  print_banner();
  std::printf("Compressing...\n");
  StreamOptions opt;
  opt.workers = worker_count();
  opt.on_block = [](const Progress& p) {
    std::fputs(compress_progress(p.in_bytes, p.out_bytes, p.busy_ms).c_str(), stdout);
  };
  Progress totals;
  const Status st = compress_archive(input.get(), out.fd(), header.level, opt, totals);
  if (st != Status::ok) return fail_status(st, FE_COMPRESS);
  if (!out.commit()) return fail_run(FE_COMPRESS, SE_WRITE);
  std::fputs(compress_summary(totals.in_bytes, totals.out_bytes, totals.busy_ms).c_str(), stdout);
  std::printf("\n");
  return 0;
}

}  // namespace kardo
