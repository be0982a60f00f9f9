/*
 * Routes a run's messages to one process-wide stream or, while a capture is active on the calling
 * thread, into that capture's string. say and sayf both look at the capture first; console() hands
 * out the stream itself, so text written through it bypasses a capture.
 */
#include "console.h"

#include <cstdarg>

#include "platform/platform.h"

namespace kardo {
namespace {

// Process-wide like the streams themselves; chosen once, before the first
// message.
std::FILE* messages_to = stdout;
// The calling thread's CapturedMessages, if any.
thread_local std::string* captured = nullptr;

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

void say(const char* text) {
  if (captured != nullptr)
    captured->append(text);
  else
    std::fputs(text, messages_to);
}

void sayf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  if (captured == nullptr) {
    std::vfprintf(messages_to, format, args);
    va_end(args);
    return;
  }
  char small[256];
  std::va_list again;
  // The first vsnprintf uses up args, so the second pass for a long text needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // n leaves out the terminating NUL: 255 characters still fit in small, 256 do not.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
    captured->append(small, static_cast<std::size_t>(n));
  } else if (n > 0) {
    const std::size_t at = captured->size();
    // One byte more than the text, for the NUL vsnprintf writes; the last resize trims it again. A
    // text of 300 characters grows the string by 301, then settles at 300.
    captured->resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(captured->data() + at, static_cast<std::size_t>(n) + 1, format, again);
    captured->resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
}

// Remembers the capture already active so that captures can nest; they must end in reverse order,
// on the thread that began them.
CapturedMessages::CapturedMessages(std::string& into) noexcept : before_(captured) { captured = &into; }

CapturedMessages::~CapturedMessages() { captured = before_; }

bool is_terminal(int fd) noexcept { return platform::is_console(fd); }

}  // namespace kardo
