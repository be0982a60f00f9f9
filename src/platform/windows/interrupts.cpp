#include "platform/interrupts.h"

#include <windows.h>

#include <string>

#include "handle.h"
#include "wide.h"

namespace kardo::platform {
namespace {

// The handler runs on a thread of its own, so a lock is all it takes to
// keep it out of the critical sections; a critical section is reentrant,
// as nested blocks need.
CRITICAL_SECTION gate;
enum Armed { none, remove_path, empty_fd };
Armed armed = none;
std::wstring cleanup_path;
HANDLE cleanup_handle = INVALID_HANDLE_VALUE;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  ::EnterCriticalSection(&gate);
  if (armed == remove_path) {
    // The file is open; with its share mode it goes when the process ends.
    ::DeleteFileW(cleanup_path.c_str());
  } else if (armed == empty_fd) {
    LARGE_INTEGER zero{};
    if (::SetFilePointerEx(cleanup_handle, zero, nullptr, FILE_BEGIN)) ::SetEndOfFile(cleanup_handle);
  }
  // At once, like a signal's default action: no exit handlers run while the
  // workers still use what they would destroy.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

}  // namespace

void install_interrupt_handlers() noexcept {
  ::InitializeCriticalSection(&gate);
  // Reserved once, so that registering a name never allocates in the gate.
  try {
    cleanup_path.reserve(MAX_PATH);
  } catch (...) {
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptsBlocked::InterruptsBlocked() noexcept : old_{} { ::EnterCriticalSection(&gate); }

InterruptsBlocked::~InterruptsBlocked() { ::LeaveCriticalSection(&gate); }

bool on_interrupt_remove(int, const char* path) noexcept {
  armed = none;
  try {
    cleanup_path = widen(path);
  } catch (...) {
    return false;
  }
  if (cleanup_path.empty()) return false;
  armed = remove_path;
  return true;
}

void on_interrupt_empty(int fd) noexcept {
  armed = none;
  cleanup_handle = handle_of(fd);
  armed = empty_fd;
}

void on_interrupt_nothing() noexcept { armed = none; }

}  // namespace kardo::platform
