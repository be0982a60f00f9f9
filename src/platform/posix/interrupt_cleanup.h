// What an interrupt undoes (platform/interrupts.h installs the handlers),
// registered by the output while it has the signals blocked.
#pragma once

#include <signal.h>

namespace kardo::platform {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread for its lifetime,
// so that creating or renaming a file and registering it happen as one step.
class InterruptsBlocked {
 public:
  InterruptsBlocked() noexcept;
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

 private:
  sigset_t old_;  // the mask the thread had before
};

// At most one registration at a time. The name is copied (false when it
// does not fit, which no name the system can create does). Call with the
// signals blocked.
bool on_interrupt_remove(int folder, const char* name) noexcept;  // unlinkat the file
void on_interrupt_empty(int fd) noexcept;                         // truncate it to 0 bytes
void on_interrupt_nothing() noexcept;

}  // namespace kardo::platform
