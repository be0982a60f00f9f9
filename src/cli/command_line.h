// Parsing of the argument list.
#pragma once

namespace kardo {

enum class Mode { syntax_error, compress, uncompress, help };

struct CommandLine {
  Mode mode = Mode::syntax_error;
  char level = '0';
  const char* file = nullptr;
};

// argv[0] is the program name. Only the mode letter (and, for -c, the level
// character after it) of the first argument is examined.
CommandLine parse_command_line(int argc, const char* const* argv) noexcept;

}  // namespace kardo
