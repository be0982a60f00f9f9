// Parsing of the argument list.
#pragma once

#include <kardo/codec.h>

#include <span>

namespace kardo {

enum class Mode { syntax_error, compress, uncompress, test, list, help, long_help, version };

struct CommandLine {
  Mode mode = Mode::syntax_error;
  char level = '0';
  // Compress only, from --strength=N (1 to 9) and --verify before -c.
  Strength strength = Strength::classic;
  bool verify = false;
  // Compress, uncompress, test and list: one or more, each handled on its
  // own.
  std::span<const char* const> files;
};

// argv[0] is the program name. Only the mode letter (and, for -c, the level
// character after it) of the first argument is examined, besides the whole
// words --help and --version; every argument after it is a file name. Before
// a -c, and only there, the words --strength=N and --verify may come first,
// each at most once in effect (the last --strength counts).
CommandLine parse_command_line(int argc, const char* const* argv) noexcept;

// "-" names standard input, and the output goes to standard output.
inline bool is_standard_stream(const char* name) noexcept { return name[0] == '-' && name[1] == '\0'; }

}  // namespace kardo
