#include "console.h"

#include "platform/platform.h"

namespace kardo {
namespace {

// Process-wide like the streams themselves; chosen once, before the first
// message.
std::FILE* messages_to = stdout;

void buffer_like_a_console(std::FILE* stream, int fd) {
  platform::set_binary_mode(fd);
  if (platform::is_console(fd))
    std::setvbuf(stream, nullptr, _IONBF, 0);
  else
    std::setvbuf(stream, nullptr, _IOFBF, 4096);
}

}  // namespace

void setup_console() {
  buffer_like_a_console(stdout, platform::kStdout);
  buffer_like_a_console(stderr, platform::kStderr);
}

void console_to_stderr() noexcept { messages_to = stderr; }

std::FILE* console() noexcept { return messages_to; }

bool is_terminal(int fd) noexcept { return platform::is_console(fd); }

}  // namespace kardo
