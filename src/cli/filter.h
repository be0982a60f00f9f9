// The filter programs, for tar -I and pipes: krd compresses standard input
// (or one named file) to standard output, krd -d and krdcat restore
// standard input (or each named archive in turn) to standard output.
// Nothing is printed unless something fails; then one line per failure on
// standard error and exit status 1. A reader that leaves ends them by
// SIGPIPE, as it ends gzip.
#pragma once

namespace kardo {

int run_krd(int argc, const char* const* argv);
int run_krdcat(int argc, const char* const* argv);

}  // namespace kardo
