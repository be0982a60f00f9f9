// Where the run's messages go. Normally standard output; standard error
// when standard output carries data (a file name of "-").
#pragma once

#include <cstdio>
#include <string>

namespace kardo {

// A terminal sees every message at once (progress lines end in "\r");
// a file or pipe gets 4 KiB blocks, all written out before exit. Set up
// for both standard output and standard error, before anything is printed.
void setup_console();

// From now on, messages go to standard error. Called before the first one.
void console_to_stderr() noexcept;

// The stream the messages go to.
std::FILE* console() noexcept;

// Prints a message of a run: to console(), or while a CapturedMessages of
// the calling thread lives, into its text.
void say(const char* text);
[[gnu::format(printf, 1, 2)]] void sayf(const char* format, ...);

// While it lives, the calling thread's messages are kept in `into` rather
// than printed: a run coded beside others prints its output whole, in the
// order of the command line.
class CapturedMessages {
 public:
  explicit CapturedMessages(std::string& into) noexcept;
  ~CapturedMessages();
  CapturedMessages(const CapturedMessages&) = delete;
  CapturedMessages& operator=(const CapturedMessages&) = delete;

 private:
  std::string* before_;
};

// Whether fd is a terminal, where archives are neither written nor read.
bool is_terminal(int fd) noexcept;

}  // namespace kardo
