/*
 * Turns the argument list into a CommandLine without printing or opening anything. Leading words
 * that set a compression option are consumed one by one; the first word that is not one must hold
 * the mode, and what follows it becomes the file list. A default-constructed CommandLine carries
 * Mode::syntax_error, so returning one is how a line is rejected.
 */
#include "command_line.h"

#include <cstring>

namespace kardo {
namespace {

constexpr const char kStrength[] = "--strength=";

// The options that may come before -c: true when `opt` is one (and sets it).
bool take_compress_option(const char* opt, CommandLine& cl) noexcept {
  if (std::strcmp(opt, "--verify") == 0) {
    cl.verify = true;
    return true;
  }
  // sizeof counts the terminating NUL, so one less is the length of the prefix and also the offset
  // of the digit after it.
  if (std::strncmp(opt, kStrength, sizeof kStrength - 1) != 0) return false;
  const char* digit = opt + sizeof kStrength - 1;
  // One digit from 1 to 9, as the levels of other compressors.
  if (digit[0] < '1' || digit[0] > '9' || digit[1] != '\0') return false;
  cl.strength = strength_of_level(digit[0] - '0');
  return true;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) noexcept {
  CommandLine cl;
  int first = 1;
  bool compress_options = false;
  while (first < argc && std::strncmp(argv[first], "--", 2) == 0 && take_compress_option(argv[first], cl)) {
    compress_options = true;
    ++first;
  }
  // A fresh CommandLine rather than cl, which drops a strength or verify already taken.
  if (argc < first + 1 || argv[first][0] != '-') return CommandLine{};
  const char* opt = argv[first];
  if (!compress_options && std::strcmp(opt, "--help") == 0) {
    cl.mode = Mode::long_help;
    return cl;
  }
  if (!compress_options && std::strcmp(opt, "--version") == 0) {
    cl.mode = Mode::version;
    return cl;
  }
  // The options above belong to compression only.
  if (compress_options && opt[1] != 'c') return CommandLine{};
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
  if (argc < first + 2) {
    cl.mode = Mode::syntax_error;
    return cl;
  }
  // The span points into argv, which must outlive the result. For "kardo --verify -c a b", argc is
  // 5 and first is 2, which leaves 2 files starting at argv[3].
  cl.files = {argv + first + 1, static_cast<std::size_t>(argc - first - 1)};
  return cl;
}

}  // namespace kardo
