#include <windows.h>

#include <string>

#include "interrupt_cleanup.h"
#include "platform/interrupts.h"
#include "wide.h"

namespace kardo::platform {
namespace {

// The handler runs on a thread of its own, so a lock is all it takes to
// keep it out of the critical sections; a critical section is reentrant,
// as nested blocks need.
CRITICAL_SECTION gate;
bool armed = false;
std::wstring cleanup_path;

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
  // The file is open; with its share mode it goes when the process ends.
  if (armed) ::DeleteFileW(cleanup_path.c_str());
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

InterruptsBlocked::InterruptsBlocked() noexcept { ::EnterCriticalSection(&gate); }

InterruptsBlocked::~InterruptsBlocked() { ::LeaveCriticalSection(&gate); }

bool on_interrupt_remove(const char* path) noexcept {
  armed = false;
  try {
    cleanup_path = widen(path);
  } catch (...) {
    return false;
  }
  if (cleanup_path.empty()) return false;
  armed = true;
  return true;
}

void on_interrupt_nothing() noexcept { armed = false; }

}  // namespace kardo::platform
