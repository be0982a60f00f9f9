#include "platform/interrupts.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace kardo::platform {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// The one piece of process-wide state the handler needs: a handler gets no
// arguments and may run in any thread, at any moment of the run. It is
// written only while `armed` is none and the writing thread has the
// signals blocked; `armed` publishes it. Lock-free atomics are safe to read
// in a handler.
enum Armed : int { none, remove_path, empty_fd };
std::atomic<int> armed{none};
char cleanup_path[PATH_MAX];
int cleanup_fd = -1;  // remove_path: the folder cleanup_path is in; empty_fd: the file
static_assert(std::atomic<int>::is_always_lock_free);

sigset_t interrupt_set() {
  sigset_t s;
  sigemptyset(&s);
  for (const int sig : kInterrupts) sigaddset(&s, sig);
  return s;
}

// Only async-signal-safe calls from here on.
extern "C" void on_interrupt(int sig) {
  switch (armed.load(std::memory_order_acquire)) {
    case remove_path:
      ::unlinkat(cleanup_fd, cleanup_path, 0);
      break;
    case empty_fd:
      if (::ftruncate(cleanup_fd, 0) != 0) {
        // Nothing more can be done while the process ends.
      }
      break;
    default:
      break;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  // The signal is blocked while its handler runs; unblocking it delivers
  // the one just raised, now with its default action.
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
  ::_exit(128 + sig);
}

}  // namespace

void install_interrupt_handlers() noexcept {
  struct sigaction act {};
  act.sa_handler = on_interrupt;
  act.sa_mask = interrupt_set();  // one cleanup at a time
  for (const int sig : kInterrupts) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &act, nullptr);
  }
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
  ::sigaction(SIGXFSZ, &ign, nullptr);
}

static_assert(sizeof(sigset_t) <= sizeof(InterruptsBlocked) && alignof(sigset_t) <= 8);

InterruptsBlocked::InterruptsBlocked() noexcept {
  const sigset_t s = interrupt_set();
  ::pthread_sigmask(SIG_BLOCK, &s, new (old_) sigset_t);
}

InterruptsBlocked::~InterruptsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, std::launder(reinterpret_cast<sigset_t*>(old_)), nullptr);
}

bool on_interrupt_remove(int folder, const char* name) noexcept {
  armed.store(none, std::memory_order_release);
  const std::size_t n = std::strlen(name);
  if (n >= sizeof cleanup_path) return false;
  std::memcpy(cleanup_path, name, n + 1);
  cleanup_fd = folder;
  armed.store(remove_path, std::memory_order_release);
  return true;
}

void on_interrupt_empty(int fd) noexcept {
  armed.store(none, std::memory_order_release);
  cleanup_fd = fd;
  armed.store(empty_fd, std::memory_order_release);
}

void on_interrupt_nothing() noexcept { armed.store(none, std::memory_order_release); }

}  // namespace kardo::platform
