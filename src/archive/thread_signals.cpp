/*
 * Blocks signals on the constructing thread, whose new threads inherit the mask, until destruction
 * restores the old one.
 */
#include "thread_signals.h"

#include <initializer_list>
#include <pthread.h>

namespace kardo {

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept {
  sigset_t s;
  sigfillset(&s);
  // POSIX leaves a fault such as SIGSEGV undefined when raised while blocked.
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&s, sig);
  ::pthread_sigmask(SIG_BLOCK, &s, &old_);
}

// Masks are per thread: destroy on the constructing thread.
AsyncSignalsBlocked::~AsyncSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace kardo
