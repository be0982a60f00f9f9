/*
 * Blocks signals in the constructing thread and restores its saved mask on destruction, which must
 * happen in that same thread.
 */
#include <pthread.h>
#include <signal.h>

#include <initializer_list>
#include <new>

#include "platform/platform.h"

namespace kardo::platform {

static_assert(sizeof(sigset_t) <= sizeof(AsyncSignalsBlocked) && alignof(sigset_t) <= 8);

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept {
  sigset_t s;
  sigfillset(&s);
  // Blocking a fault signal that the thread's own instruction raises is undefined behaviour, so
  // these stay deliverable.
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&s, sig);
  ::pthread_sigmask(SIG_BLOCK, &s, new (old_) sigset_t);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, std::launder(reinterpret_cast<sigset_t*>(old_)), nullptr);
}

}  // namespace kardo::platform
