/*
 * Holds the program's fixed texts and turns pairs of error codes into messages. A code is an index
 * into one of two tables, one for the function and one for the cause, and -1 means that this half
 * is not set. fail_run stores a pair and report_errors prints it through say and sayf, so it
 * follows a capture; cause_message instead returns a single text for callers that print their own
 * line. The help texts go directly to console().
 */
#include "messages.h"

#include <cstdio>

#include "console.h"
#include "pending_error.h"

namespace kardo {
namespace {

// The banner, both help texts and print_version all take the version from here.
constexpr const char* kVersion = "v0.8";
// "Mmm dd yyyy"; honours SOURCE_DATE_EPOCH for reproducible builds.
constexpr const char* kBuildDate = __DATE__;

// N is deduced from the table passed in, so the range test follows the table's size without a
// separate constant.
template <std::size_t N>
const char* lookup(const char* const (&table)[N], int index) {
  // The sign is tested before the cast, which would turn -1 into a huge index. A code outside the
  // table gives an empty string, never null, so the result can always be printed with %s.
  return index >= 0 && static_cast<std::size_t>(index) < N ? table[index] : "";
}

}  // namespace

// One message a line, as the manual page test reads them.
// clang-format off
const char* const FUNC_MESSAGES[8] = {
    "Syntax error : kardo [-c] [-u] [-h] file",
    "Function error : compress",
    "Function error : uncompress",
    "Function error : win_compare",
    "Function error : CompressLevel",
    "Bad file version",
    "Bad Check Sum",
    "File is not a KARDO archive",
};

// A text's position is its error code: adding one in the middle shifts the meaning of every code
// after it. The bound is written out and has to grow with the list.
const char* const SYS_MESSAGES[9] = {
    "Memory allocation failed",
    "Can't open file.",
    "Can't read file.",
    "Can't write file.",
    "Can't access file.",
    "File is damaged.",
    "File is truncated.",
    "Can't write an archive to a terminal.",
    "Can't read an archive from a terminal.",
};
// clang-format on

void report_errors() {
  // The function text has no line end of its own; the newline printed next, whether or not there
  // was such a text, supplies it. With only a cause set, the output is an empty line and then the
  // cause.
  if (func_error != -1) sayf("\n%s", lookup(FUNC_MESSAGES, func_error));
  say("\n");
  if (sys_error != -1) sayf("%s\n", lookup(SYS_MESSAGES, sys_error));
}

// The cause wins when both codes are set, because it says more than the name of the function that
// failed. With sys at -1 the function text is all there is.
const char* cause_message(int func, int sys) {
  return sys != -1 ? lookup(SYS_MESSAGES, sys) : lookup(FUNC_MESSAGES, func);
}

// Overwrites both codes, so nothing from an earlier failure mixes into this report. The constant
// -1 lets a mode function end with "return fail_run(...)".
int fail_run(int func, int sys) {
  set_error(func, sys);
  report_errors();
  return -1;
}

void print_banner() { sayf("\n********  KARDO %s  -  %s  ********\n", kVersion, kBuildDate); }

// The stream is fetched once and written to directly, so a capture does not hold this text back,
// unlike the banner above.
void print_help() {
  std::FILE* out = console();
  std::fprintf(out, "\n********  KARDO %s by Ostrevan  -  %s  ********\n\n", kVersion, kBuildDate);
  std::fprintf(out, "High speed compressor based on Pellimar's LZP2 algorithm.\n\n");
  std::fprintf(out, "Use : kardo [-c] [-u] [-h] file\n");
  std::fprintf(out, " -c      Compress\n");
  std::fprintf(out, " -u      Uncompress\n");
  std::fprintf(out, " -h      Help\n");
}

void print_long_help() {
  std::FILE* out = console();
  std::fprintf(out, "\n********  KARDO %s by Ostrevan  -  %s  ********\n\n", kVersion, kBuildDate);
  std::fprintf(out, "High speed compressor based on Pellimar's LZP2 algorithm.\n\n");
  // One line for each form kardo accepts: a new mode or option adds its own.
  static const char* const kLines[] = {
      "Use : kardo -c[level] file...   Compress each file into file.krd",
      "      kardo [--strength=N] [--verify] -c[level] file...",
      "      kardo -u file.krd...      Restore the file each archive was made from",
      "      kardo -t file.krd...      Test each archive; no file is written",
      "      kardo -l file.krd...      List each archive's members, sizes and check",
      "      kardo -h | --help | --version",
      "",
      " -c      Compress; a character right after it (-c7) is stored in the header",
      " --strength=N  Before -c: 1 (the default) to 9, faster to smaller; from 2",
      "         on, runs of a repeated byte or short pattern compress too. Every",
      "         strength's archives restore with every kardo",
      " --verify  Before -c: restore each block in memory and compare before",
      "         writing it",
      " -u      Uncompress",
      " -t      Test: restore into nothing, checking every record and the content",
      "         check",
      " -l      List: records, sizes, ratio and check of each archive (and of each",
      "         member of an appended one), read from the record lengths",
      " -h      Short help",
      " --help  This help",
      " --version  The version, on one line",
      " file    One or more names, each handled as if it were given alone",
      " -       As a name: standard input, and the result goes to standard output",
      "",
      "Exit status: 0 when every file went well, 255 otherwise.",
  };
  // Each line is an argument and not the format, so a percent sign in the text would need no
  // doubling.
  for (const char* line : kLines) std::fprintf(out, "%s\n", line);
}

// Writes to standard output even after console_to_stderr(). The caller supplies the name, which
// lets krd and krdcat report themselves with the same version.
void print_version(const char* program) { std::printf("%s %s\n", program, kVersion); }

}  // namespace kardo
