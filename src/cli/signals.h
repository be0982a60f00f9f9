// Interrupts: a run that is stopped by SIGINT, SIGTERM or SIGHUP leaves no
// half-written file behind, and the faults a signal would otherwise turn
// into a silent death (SIGPIPE, SIGXFSZ) become write errors.
#pragma once

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace kardo {

// Installed once, before any file is created. SIGINT, SIGTERM and SIGHUP
// undo the registered cleanup, then end the process by the same signal so
// that the parent sees the usual status; one of them that was ignored when
// the process started (nohup, a background job) stays ignored. SIGPIPE and
// SIGXFSZ are ignored: writes then fail with EPIPE or EFBIG and are reported.
void install_signal_handlers();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread for its lifetime,
// so that creating or renaming a file and registering it happen as one step.
class InterruptsBlocked {
 public:
  InterruptsBlocked() noexcept;
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;
#if !defined(_WIN32)
  // The mask the thread had before.
  const sigset_t& before() const noexcept { return old_; }

 private:
  sigset_t old_;
#endif
};

// What an interrupt undoes; at most one registration at a time. The name
// is copied (false when it does not fit, which no name the system can
// create does). Call with the signals blocked (InterruptsBlocked).
bool on_interrupt_remove(int folder, const char* name) noexcept;  // unlinkat the file
void on_interrupt_empty(int fd) noexcept;                         // truncate it to 0 bytes
void on_interrupt_nothing() noexcept;

}  // namespace kardo
