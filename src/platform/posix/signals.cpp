/*
 * Holds back asynchronous signals for the calling thread during an object's lifetime, and lets
 * SIGPIPE end the process once a pipe's reader is gone.
 */
#include <poll.h>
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
  // Faults raised by the thread's own instructions stay deliverable; POSIX leaves the result
  // undefined if they occur while blocked.
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&s, sig);
  ::pthread_sigmask(SIG_BLOCK, &s, new (old_) sigset_t);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, std::launder(reinterpret_cast<sigset_t*>(old_)), nullptr);
}

void raise_broken_pipe(int fd) noexcept {
  // A pipe's writing end polls as an error once no reader is left.
  pollfd p{fd, 0, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP)) == 0) return;
  struct sigaction now {};
  sigset_t blocked;
  if (::sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
  // A blocked SIGPIPE would merely stay pending, so nothing is raised.
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGPIPE) == 1) return;
  ::raise(SIGPIPE);
}

}  // namespace kardo::platform
