// Where the run's messages go. Normally standard output; standard error
// when standard output carries data (a file name of "-").
#pragma once

#include <cstdio>

namespace kardo {

// A terminal sees every message at once (progress lines end in "\r");
// a file or pipe gets 4 KiB blocks, all written out before exit. Set up
// for both standard output and standard error, before anything is printed.
void setup_console();

// From now on, messages go to standard error. Called before the first one.
void console_to_stderr() noexcept;

// The stream the messages go to.
std::FILE* console() noexcept;

// Whether fd is a terminal, where archives are neither written nor read.
bool is_terminal(int fd) noexcept;

}  // namespace kardo
