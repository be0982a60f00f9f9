// The two message tables, the error report, the banners and the help text.
#pragma once

namespace kardo {

extern const char* const FUNC_MESSAGES[8];
extern const char* const SYS_MESSAGES[9];

// Prints the pending messages: "\n<function error>" if any, "\n", then
// "<system error>\n" if any.
void report_errors();
// Records a failure (-1 leaves an index as it is), reports it and returns
// the failing exit status, -1.
int fail_run(int func, int sys);
// The one message that says why: the system error's when there is one,
// else the function error's (for a line of its own, as the filter prints).
const char* cause_message(int func, int sys);
void print_banner();
void print_help();
// --help: every form the command line accepts, a line each.
void print_long_help();
// "<program> v0.8" on standard output.
void print_version(const char* program);

}  // namespace kardo
