// Interrupts: a run that is stopped leaves no half-written file behind.
// The output (output.h) registers what an interrupt undoes.
#pragma once

namespace kardo::platform {

// Installed once, before any file is created. The registered cleanup is
// done, then the process ends as interrupted programs do there:
// - POSIX: every signal that ends a process by default and can be caught
//   (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
//   SIGVTALRM, SIGPROF, SIGIO, SIGPWR, the real-time signals, and the fault
//   signals SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) ends
//   it by the same signal, so that the parent sees the usual status; one
//   that was ignored when the process started (nohup, a background job)
//   stays ignored. A real fault goes on to the action it had before (a
//   sanitizer's report, a core). SIGPIPE and SIGXFSZ are ignored: writes
//   then fail with EPIPE or EFBIG and are reported, instead of a silent
//   death.
// - Windows: Ctrl-C, Ctrl-Break and closing the console end it with the
//   status of a program stopped by Ctrl-C (STATUS_CONTROL_C_EXIT).
void install_interrupt_handlers() noexcept;

// Holds interrupts off in the calling thread for its lifetime (nestable),
// so that creating or renaming a file and registering it happen as one
// step: POSIX blocks the handled signals that are sent (a fault cannot
// wait), Windows keeps the console handler waiting.
class InterruptsBlocked {
 public:
  InterruptsBlocked() noexcept;
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

 private:
  alignas(8) unsigned char old_[128];  // POSIX: the mask before (a sigset_t)
};

// What an interrupt undoes; at most one registration at a time in each
// thread, and every thread's is undone (Windows: one in all, as its runs
// write one output at a time). The name is copied (false when it does not fit, which no name the system can
// create does). Call with interrupts blocked.
// Removes the file name in the folder open as folder (POSIX), or the file
// at the path name (Windows, folder -1).
bool on_interrupt_remove(int folder, const char* name) noexcept;
void on_interrupt_empty(int fd) noexcept;  // truncates it to 0 bytes
void on_interrupt_nothing() noexcept;

}  // namespace kardo::platform
