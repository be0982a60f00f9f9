#include "command_line.h"

#include <cstring>

namespace kardo {

CommandLine parse_command_line(int argc, const char* const* argv) noexcept {
  CommandLine cl;
  if (argc < 2 || argv[1][0] != '-') return cl;
  const char* opt = argv[1];
  if (std::strcmp(opt, "--help") == 0) {
    cl.mode = Mode::long_help;
    return cl;
  }
  if (std::strcmp(opt, "--version") == 0) {
    cl.mode = Mode::version;
    return cl;
  }
  switch (opt[1]) {
    case 'h':
      cl.mode = Mode::help;
      return cl;
    case 'c':
      if (opt[2] != '\0') cl.level = opt[2];
      cl.mode = Mode::compress;
      break;
    case 'u':
      cl.mode = Mode::uncompress;
      break;
    case 't':
      cl.mode = Mode::test;
      break;
    case 'l':
      cl.mode = Mode::list;
      break;
    default:
      return cl;
  }
  if (argc < 3) {
    cl.mode = Mode::syntax_error;
    return cl;
  }
  cl.files = {argv + 2, static_cast<std::size_t>(argc - 2)};
  return cl;
}

}  // namespace kardo
