// The threads a run starts take no asynchronous signals: those go to the
// caller's threads, as a program that never heard of ours expects, and a
// caller that writes on its own thread knows no write is under way when
// its handler runs there.
#pragma once

#include <signal.h>

namespace kardo {

// Blocks every signal but those a fault raises in the thread that caused it
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) in the calling
// thread for its lifetime; threads started meanwhile inherit the mask.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() noexcept;
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace kardo
