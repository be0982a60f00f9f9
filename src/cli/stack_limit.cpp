#include "stack_limit.h"

#include <cstddef>
#include <pthread.h>
#include <sys/resource.h>

#include "signals.h"

namespace kardo {
namespace {

constexpr std::size_t kNeed = std::size_t{2} << 20;

// New threads take their size from the defaults, which the C library set
// from the stack limit at start-up.
void widen_thread_default() noexcept {
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return;
  std::size_t size = 0;
  if (::pthread_attr_getstacksize(&attr, &size) == 0 && size < kNeed &&
      ::pthread_attr_setstacksize(&attr, kNeed) == 0 && ::pthread_setattr_default_np(&attr) != 0) {
    // Left as it was; the workers then have what the user gave them.
  }
  ::pthread_attr_destroy(&attr);
}

// Whether this thread's stack may now grow to kNeed. The kernel checks the
// limit in force when the stack grows, so raising it is enough.
bool widen_this_thread() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_STACK, &lim) != 0) return true;  // nothing better to do
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= kNeed) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kNeed) return false;
  lim.rlim_cur = kNeed;
  return ::setrlimit(RLIMIT_STACK, &lim) == 0;
}

struct Run {
  Job job;
  int argc;
  const char* const* argv;
  sigset_t mask;  // the job's signal mask: the one the process started with
  int status = 0;
};

extern "C" void* run_job(void* p) {
  Run& r = *static_cast<Run*>(p);
  ::pthread_sigmask(SIG_SETMASK, &r.mask, nullptr);
  r.status = r.job(r.argc, r.argv);
  return nullptr;
}

}  // namespace

int run_with_stack_room(Job job, int argc, const char* const* argv) {
  widen_thread_default();
  if (widen_this_thread()) return job(argc, argv);
  Run r{job, argc, argv, {}, 0};
  bool started = false;
  {
    const InterruptsBlocked blocked;
    r.mask = blocked.before();
    pthread_attr_t attr;
    pthread_t thread;
    if (::pthread_attr_init(&attr) == 0) {
      started = ::pthread_attr_setstacksize(&attr, kNeed) == 0 &&
                ::pthread_create(&thread, &attr, run_job, &r) == 0;
      ::pthread_attr_destroy(&attr);
    }
    if (started) {
      ::pthread_join(thread, nullptr);
      return r.status;
    }
  }
  return job(argc, argv);
}

}  // namespace kardo
