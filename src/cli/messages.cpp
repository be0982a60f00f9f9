#include "messages.h"

#include <cstdio>

#include "pending_error.h"

namespace kardo {
namespace {

constexpr const char* kVersion = "v0.8";
// "Mmm dd yyyy"; honours SOURCE_DATE_EPOCH for reproducible builds.
constexpr const char* kBuildDate = __DATE__;

template <std::size_t N>
const char* lookup(const char* const (&table)[N], int index) {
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

const char* const SYS_MESSAGES[7] = {
    "Memory allocation failed",
    "Can't open file.",
    "Can't read file.",
    "Can't write file.",
    "Can't access file.",
    "File is damaged.",
    "File is truncated.",
};
// clang-format on

void report_errors() {
  if (func_error != -1) std::printf("\n%s", lookup(FUNC_MESSAGES, func_error));
  std::printf("\n");
  if (sys_error != -1) std::printf("%s\n", lookup(SYS_MESSAGES, sys_error));
}

int fail_run(int func, int sys) {
  set_error(func, sys);
  report_errors();
  return -1;
}

void print_banner() { std::printf("\n********  KARDO %s  -  %s  ********\n", kVersion, kBuildDate); }

void print_help() {
  std::printf("\n********  KARDO %s by Ostrevan  -  %s  ********\n\n", kVersion, kBuildDate);
  std::printf("High speed compressor based on Pellimar's LZP2 algorithm.\n\n");
  std::printf("Use : kardo [-c] [-u] [-h] file\n");
  std::printf(" -c      Compress\n");
  std::printf(" -u      Uncompress\n");
  std::printf(" -h      Help\n");
}

}  // namespace kardo
