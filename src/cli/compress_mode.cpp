/*
 * Compresses one input into a file named after it with .krd added, or standard input to standard
 * output when the name is "-". run_compress opens both ends, then compress_between prints the
 * banner, passes the descriptors to compress_archive and commits the output. An end that cannot be
 * opened is therefore reported without a banner before it.
 */
#include <cstdio>
#include <string>

#include "archive/file_io.h"
#include "archive/streams.h"
#include "command_line.h"
#include "console.h"
#include "messages.h"
#include "modes.h"
#include "pending_error.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "statistics.h"
#include "status_error.h"

namespace kardo {
namespace {

// From the banner on, once both ends are open; `file` is the output to put
// in place at the end, null for standard output.
int compress_between(int in, int out, std::uint8_t level, const CommandLine& cl, platform::AtomicOutput* file,
                     unsigned workers, RecordAreas& areas) {
  print_banner();
  say("Compressing...\n");
  StreamOptions opt;
  opt.workers = workers;
  opt.strength = cl.strength;
  opt.verify = cl.verify;
  opt.areas = &areas;
  opt.write_on_caller = file != nullptr && file->in_place();  // an interrupt empties it
  opt.on_block = [](const Progress& p) {
    say(compress_progress(p.in_bytes, p.out_bytes, p.busy_ms).c_str());
  };
  Progress totals;
  const Status st = compress_archive(in, out, level, opt, totals);
  // Leaves without commit(), so a partly written archive is not put in place.
  if (st != Status::ok) return fail_status(st, FE_COMPRESS);
  // Comes before the summary, so that a run whose output could not be put in place does not print
  // one.
  if (file != nullptr && !file->commit()) return fail_run(FE_COMPRESS, SE_WRITE);
  say(compress_summary(totals.in_bytes, totals.out_bytes, totals.busy_ms).c_str());
  say("\n");
  return 0;
}

}  // namespace

int run_compress(ArchiveHeader& header, const CommandLine& cl, const char* name, unsigned workers,
                 RecordAreas& areas) {
  // The character itself is stored: -c7 gives '7', not the number 7.
  header.level = static_cast<std::uint8_t>(cl.level);
  if (is_standard_stream(name)) {
    if (is_terminal(platform::kStdout)) return fail_run(FE_COMPRESS, SE_TERMINAL_OUT);
    return compress_between(platform::kStdin, platform::kStdout, header.level, cl, nullptr, workers, areas);
  }

  platform::SourceStatus source;
  FileHandle input(source.open(name));
  if (!input.valid()) return fail_run(-1, SE_OPEN);

  const std::string out_name = std::string(name) + ".krd";
  // Declared after input and so destroyed before it: the source descriptor passed here stays open
  // for as long as out exists.
  platform::AtomicOutput out(out_name.c_str(), input.get(), source);
  if (!out.valid()) return fail_run(-1, SE_OPEN);
  return compress_between(input.get(), out.fd(), header.level, cl, &out, workers, areas);
}

}  // namespace kardo
