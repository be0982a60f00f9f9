#include "console.h"

#include <unistd.h>

namespace kardo {
namespace {

// Process-wide like the streams themselves; chosen once, before the first
// message.
std::FILE* messages_to = stdout;

void buffer_like_a_console(std::FILE* stream, int fd) {
  if (::isatty(fd))
    std::setvbuf(stream, nullptr, _IONBF, 0);
  else
    std::setvbuf(stream, nullptr, _IOFBF, 4096);
}

}  // namespace

void setup_console() {
  buffer_like_a_console(stdout, STDOUT_FILENO);
  buffer_like_a_console(stderr, STDERR_FILENO);
}

void console_to_stderr() noexcept { messages_to = stderr; }

std::FILE* console() noexcept { return messages_to; }

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }

}  // namespace kardo
