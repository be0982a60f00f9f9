#include "run.h"

#include <algorithm>
#include <cstdio>

#include "command_line.h"
#include "console.h"
#include "format/header.h"
#include "messages.h"
#include "modes.h"
#include "pending_error.h"

namespace kardo {
namespace {

int run_one(const CommandLine& cl, const char* name) {
  ArchiveHeader header;
  switch (cl.mode) {
    case Mode::compress:
      return run_compress(header, cl, name);
    case Mode::uncompress:
      return run_uncompress(header, name);
    default:
      return run_test(header, name);
  }
}

}  // namespace

int run(int argc, const char* const* argv) {
  const CommandLine cl = parse_command_line(argc, argv);
  switch (cl.mode) {
    case Mode::help:
      print_help();
      std::fprintf(console(), "\n");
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
  // One run after another, as if each name had its own command line.
  int status = 0;
  for (const char* name : cl.files) {
    clear_errors();
    if (run_one(cl, name) != 0) status = -1;
  }
  return status;
}

}  // namespace kardo
