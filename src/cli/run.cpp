#include "run.h"

#include <cstdio>

#include "archive/header.h"
#include "command_line.h"
#include "messages.h"
#include "modes.h"
#include "pending_error.h"

namespace kardo {

int run(int argc, const char* const* argv) {
  ArchiveHeader header;
  const CommandLine cl = parse_command_line(argc, argv);
  switch (cl.mode) {
    case Mode::help:
      print_help();
      std::printf("\n");
      return 0;
    case Mode::compress:
      return run_compress(header, cl.level, cl.file);
    case Mode::uncompress:
      return run_uncompress(header, cl.file);
    case Mode::syntax_error:
      break;
  }
  return fail_run(FE_SYNTAX, -1);
}

}  // namespace kardo
