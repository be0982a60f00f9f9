#include "run.h"

#include <algorithm>
#include <cstdio>

#include "archive/default_workers.h"
#include "command_line.h"
#include "console.h"
#include "format/header.h"
#include "messages.h"
#include "modes.h"
#include "pending_error.h"
#include "side_by_side.h"
#include "workers.h"

namespace kardo {

int run(int argc, const char* const* argv) {
  const CommandLine cl = parse_command_line(argc, argv);
  switch (cl.mode) {
    case Mode::help:
      print_help();
      say("\n");
      return 0;
    case Mode::long_help:
      print_long_help();
      std::fprintf(console(), "\n");
      return 0;
    case Mode::version:
      print_version("kardo");
      return 0;
    case Mode::syntax_error:
      return fail_run(FE_SYNTAX, -1);
    case Mode::list:
      return run_list(cl.files);
    case Mode::compress:
    case Mode::uncompress:
    case Mode::test:
      break;
  }
  // Standard output carries the data of a "-"; the messages of every run
  // then go to standard error, so that they never mix with it.
  if (cl.mode != Mode::test && std::any_of(cl.files.begin(), cl.files.end(), is_standard_stream))
    console_to_stderr();
  // Each name a run of its own, as if it had its own command line.
  // Worked out once for all the names; a single name leaves it to the
  // archive layer, which needs it only for a file large enough for threads.
  const unsigned workers = cl.files.size() > 1 ? workers_for(worker_count()) : worker_count();
  const Writes writes = cl.mode == Mode::compress     ? Writes::name_krd
                        : cl.mode == Mode::uncompress ? Writes::name_less_four
                                                      : Writes::nothing;
  return run_names(cl.files, writes, workers,
                   [&cl](const char* name, unsigned each, bool named, RecordAreas& areas) {
                     clear_errors();
                     if (named) sayf("%s:\n", name);
                     ArchiveHeader header;
                     switch (cl.mode) {
                       case Mode::compress:
                         return run_compress(header, cl, name, each, areas);
                       case Mode::uncompress:
                         return run_uncompress(header, name, each, areas);
                       default:
                         return run_test(header, name, each, areas);
                     }
                   });
}

}  // namespace kardo
