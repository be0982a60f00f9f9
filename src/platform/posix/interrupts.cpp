#include "platform/interrupts.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "write_gate.h"

namespace kardo::platform {
namespace {

// Every signal that ends a process by default and can be caught, other
// than SIGPIPE and SIGXFSZ (ignored, so that the write reports them) and
// the faults below: what a user, a shell, a batch scheduler or a CPU-time
// limit sends. The real-time signals, which also end a process, are added
// where they are gathered.
constexpr int kSent[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,  // SIGIO
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// The signals a fault raises in the thread that caused it, which a program
// can also be sent. Never blocked (a fault while blocked kills at once).
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

// The one piece of process-wide state the handler needs: a handler gets no
// arguments and may run in any thread, at any moment of the run. Each
// thread that registers a cleanup has a slot of its own, so that several
// files written at once are all cleaned up. A slot is written only while
// its `armed` is none and its thread has the signals blocked; `armed`
// publishes it, and `busy` tells the handler that its thread is between
// creating a file and registering it (or renaming it and dropping it), so
// that the handler waits for that step to end. Lock-free atomics are safe
// to read in a handler.
enum Armed : int { none, remove_path, empty_fd };
struct ThreadCleanup {
  std::atomic<bool> owned{false};
  std::atomic<int> busy{0};
  std::atomic<int> armed{none};
  // A fault signal sent while busy, raised again when the step ends.
  std::atomic<int> deferred{0};
  // Its thread is writing to the file it writes in place (write_gate.h).
  std::atomic<int> writing{0};
  int fd = 0;  // remove_path: the folder path is in; empty_fd: the file
  char path[PATH_MAX] = {};
};
// More than the threads that ever write files at once.
constexpr int kSlots = 64;
// All zeros, so that they take no page until used.
constinit ThreadCleanup slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The calling thread's slot for the handler: a thread_local with a
// destructor registers it (allocating) at its first use in a thread, which
// in a handler that interrupted malloc waits for ever; this one takes nothing.
constinit thread_local ThreadCleanup* own_slot_seen = nullptr;

// The calling thread's slot, taken at its first use and given back when the
// thread ends; null when all are taken.
struct ThreadCleanupClaim {
  ThreadCleanup* slot = nullptr;
  ~ThreadCleanupClaim() {
    if (slot == nullptr) return;
    own_slot_seen = nullptr;
    slot->armed.store(none, std::memory_order_release);
    slot->owned.store(false, std::memory_order_release);
  }
};
thread_local ThreadCleanupClaim own_slot;

ThreadCleanup* my_slot() noexcept {
  if (own_slot.slot != nullptr) return own_slot.slot;
  for (ThreadCleanup& s : slots) {
    bool free = false;
    if (s.owned.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      own_slot.slot = &s;
      own_slot_seen = &s;
      break;
    }
  }
  return own_slot.slot;
}

// What a fault signal did before, written once before any thread starts: a
// sanitizer's report of a real fault is kept.
struct sigaction fault_before[std::size(kFaults)];

sigset_t sent_set() {
  sigset_t s;
  sigemptyset(&s);
  for (const int sig : kSent) sigaddset(&s, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&s, sig);
  return s;
}

int fault_index(int sig) {
  for (std::size_t i = 0; i < std::size(kFaults); ++i)
    if (kFaults[i] == sig) return static_cast<int>(i);
  return -1;
}

// Only async-signal-safe calls from here on.

void clean_up() {
  // From here on no thread starts a step that creates or renames a file:
  // one that had not begun it when its slot was undone would leave a file.
  ending_process.store(true, std::memory_order_seq_cst);
  for (ThreadCleanup& s : slots) {
    if (!s.owned.load(std::memory_order_acquire)) continue;
    // Another thread's step between creating a file and registering it
    // takes microseconds; a thread stopped for good is not waited for long.
    for (int i = 0; i < 1000 && s.busy.load(std::memory_order_seq_cst) > 0; ++i) {
      struct timespec pause {
        0, 100000
      };
      ::nanosleep(&pause, nullptr);
    }
    // Taken, so that a second signal (another thread's fault) finds
    // nothing: the name could be another process's file by then.
    switch (s.armed.exchange(none, std::memory_order_acq_rel)) {
      case remove_path:
        ::unlinkat(s.fd, s.path, 0);
        break;
      case empty_fd:
        // Another thread's write to it, under way, lands first (waited for
        // up to 10 s, a block written to a slow disk); its next one sees
        // ending_process and never starts. This thread's own is over.
        for (int i = 0; i < 100000 && &s != own_slot_seen && s.writing.load(std::memory_order_seq_cst) > 0;
             ++i) {
          struct timespec pause {
            0, 100000
          };
          ::nanosleep(&pause, nullptr);
        }
        if (::ftruncate(s.fd, 0) != 0) {
          // Nothing more can be done while the process ends.
        }
        break;
      default:
        break;
    }
  }
}

// Raises sig again with the action `act` and lets it be delivered.
void raise_with(int sig, const struct sigaction& act) {
  ::sigaction(sig, &act, nullptr);
  ::raise(sig);
  // The signal is blocked while its handler runs; unblocking it delivers
  // the one just raised.
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

extern "C" void on_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const int fault = fault_index(sig);
  const bool sent = info == nullptr || info->si_code <= 0;
  // The fault signals cannot be blocked, so one sent to this thread while
  // it is between creating a file and registering it would find nothing to
  // remove (and wait for itself): it waits for the step's end instead, as
  // the blocked ones do.
  if (fault >= 0 && sent) {
    ThreadCleanup* slot = own_slot_seen;
    if (slot != nullptr && slot->busy.load(std::memory_order_seq_cst) > 0) {
      slot->deferred.store(sig, std::memory_order_seq_cst);
      errno = saved_errno;
      return;
    }
  }
  clean_up();
  // A real fault (not one sent by a process) goes back to the action it had
  // before, so that a sanitizer reports it or the core shows where it was.
  if (fault >= 0 && !sent) {
    const struct sigaction& before = fault_before[fault];
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) {
      // Returning runs the faulting instruction again.
      ::sigaction(sig, &before, nullptr);
      errno = saved_errno;
      return;
    }
    raise_with(sig, before);
  }
  // The process ends by this signal, so that the parent sees the usual status.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  raise_with(sig, dfl);
  ::_exit(128 + sig);
}

}  // namespace

void install_interrupt_handlers() noexcept {
  struct sigaction act {};
  act.sa_sigaction = on_signal;
  act.sa_flags = SA_SIGINFO;
  // One cleanup at a time.
  act.sa_mask = sent_set();
  for (const int sig : kFaults) sigaddset(&act.sa_mask, sig);
  const auto install = [&](int sig, struct sigaction* before) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) return;
    // Ignored when the process started (nohup, a background job): it stays so.
    if (old.sa_handler == SIG_IGN) return;
    if (before != nullptr) *before = old;
    ::sigaction(sig, &act, nullptr);
  };
  for (const int sig : kSent) install(sig, nullptr);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) install(sig, nullptr);
  for (std::size_t i = 0; i < std::size(kFaults); ++i) install(kFaults[i], &fault_before[i]);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
  ::sigaction(SIGXFSZ, &ign, nullptr);
}

static_assert(sizeof(sigset_t) <= sizeof(InterruptsBlocked) && alignof(sigset_t) <= 8);

InterruptsBlocked::InterruptsBlocked() noexcept {
  const sigset_t s = sent_set();
  ::pthread_sigmask(SIG_BLOCK, &s, new (old_) sigset_t);
  ThreadCleanup* slot = my_slot();
  if (slot == nullptr) return;
  slot->busy.fetch_add(1, std::memory_order_seq_cst);
  if (!ending_process.load(std::memory_order_seq_cst)) return;
  // The process is ending on another thread, which has seen this slot idle
  // or will: wait for the end here (the signals are blocked) rather than
  // create or rename anything it would not undo.
  slot->busy.fetch_sub(1, std::memory_order_seq_cst);
  for (;;) ::pause();
}

InterruptsBlocked::~InterruptsBlocked() {
  int deferred = 0;
  if (ThreadCleanup* slot = my_slot()) {
    if (slot->busy.fetch_sub(1, std::memory_order_seq_cst) == 1)
      deferred = slot->deferred.exchange(0, std::memory_order_seq_cst);
  }
  ::pthread_sigmask(SIG_SETMASK, std::launder(reinterpret_cast<sigset_t*>(old_)), nullptr);
  if (deferred != 0) ::raise(deferred);
}

bool on_interrupt_remove(int folder, const char* name) noexcept {
  ThreadCleanup* slot = my_slot();
  if (slot == nullptr) return false;
  gate_writes_to(-1, nullptr);
  slot->armed.store(none, std::memory_order_release);
  const std::size_t n = std::strlen(name);
  if (n >= sizeof slot->path) return false;
  std::memcpy(slot->path, name, n + 1);
  slot->fd = folder;
  slot->armed.store(remove_path, std::memory_order_release);
  return true;
}

void on_interrupt_empty(int fd) noexcept {
  ThreadCleanup* slot = my_slot();
  if (slot == nullptr) return;
  slot->armed.store(none, std::memory_order_release);
  slot->fd = fd;
  gate_writes_to(fd, &slot->writing);
  slot->armed.store(empty_fd, std::memory_order_release);
}

void on_interrupt_nothing() noexcept {
  gate_writes_to(-1, nullptr);
  if (ThreadCleanup* slot = my_slot()) slot->armed.store(none, std::memory_order_release);
}

}  // namespace kardo::platform
