/*
 * Gets aligned memory, spreads threads over CPUs and answers small questions about the process;
 * off Linux, the paging hints and thread placement do nothing. Placement works from one snapshot:
 * the constructor saves the calling thread's CPU mask and the rank of the CPU it runs on, and
 * place and place_apart choose by rank from that mask. The destructor gives the mask to the thread
 * that runs it, so the object must end on the thread that built it.
 */
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "platform/platform.h"

namespace kardo::platform {

void* allocate_aligned(std::size_t align, std::size_t size) noexcept {
  void* p = std::aligned_alloc(align, size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (p != nullptr && align >= HUGE_PAGE) ::madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

void free_aligned(void* p) noexcept { std::free(p); }

void prefault(void* p, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // The call refuses an unaligned start; kernels before 5.14 refuse it
  // altogether, and the pages then fault when written.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  // Rounded inward, so only whole pages inside the range are touched: with 4096-byte pages, p =
  // 4352 and size = 12288 give 8192 to 16384. A range holding no whole page leaves end <= begin.
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + size) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)size;
#endif
}

#if defined(__linux__)
static_assert(sizeof(cpu_set_t) <= 128, "ThreadPlaces::saved_ holds a cpu_set_t");
#endif

ThreadPlaces::ThreadPlaces() noexcept {
#if defined(__linux__)
  auto* set = new (saved_) cpu_set_t;
  CPU_ZERO(set);
  if (::pthread_getaffinity_np(::pthread_self(), sizeof(cpu_set_t), set) != 0) return;
  const int here = ::sched_getcpu();
  unsigned n = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, set)) continue;
    if (c == here) first_ = n;
    ++n;
  }
  // With a single CPU there is nothing to spread, so count_ is not set and the mask is never
  // changed.
  if (n >= 2) count_ = n;
#endif
}

ThreadPlaces::~ThreadPlaces() {
#if defined(__linux__)
  if (count_ != 0)
    ::pthread_setaffinity_np(::pthread_self(), sizeof(cpu_set_t),
                             std::launder(reinterpret_cast<cpu_set_t*>(saved_)));
#endif
}

#if defined(__linux__)
namespace {

// The CPU of rank i among set's, counted from rank first, modulo n of them.
int nth_cpu(const cpu_set_t* set, unsigned first, unsigned i, unsigned n) {
  unsigned rank = (first + i) % n;
  // rank drops only at CPUs in the set, as && skips the decrement for the others.
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, set) && rank-- == 0) return c;
  return -1;
}

}  // namespace
#endif

void ThreadPlaces::place(unsigned i) noexcept {
#if defined(__linux__)
  if (count_ == 0) return;
  // With CPUs 2, 3, 6, 7 and the constructor run on 6, first_ is 2: i = 0 gives CPU 6, i = 3 gives
  // rank 5 % 4 = 1, CPU 3.
  const int c = nth_cpu(std::launder(reinterpret_cast<const cpu_set_t*>(saved_)), first_, i, count_);
  if (c < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(c, &one);
  ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
#else
  (void)i;
#endif
}

void ThreadPlaces::place_apart(unsigned i) noexcept {
#if defined(__linux__)
  if (count_ == 0) return;
  const auto* set = std::launder(reinterpret_cast<const cpu_set_t*>(saved_));
  const int c = nth_cpu(set, first_, i, count_);
  if (c < 0) return;
  // Never left empty, since count_ is at least 2 here.
  cpu_set_t others = *set;
  CPU_CLR(c, &others);
  ::pthread_setaffinity_np(::pthread_self(), sizeof others, &others);
#else
  (void)i;
#endif
}

unsigned usable_cpus() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the calling thread's own mask, so a thread already pinned by place gets 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  // May be 0 when the number is unknown.
  return std::thread::hardware_concurrency();
}

bool is_console(int fd) noexcept { return ::isatty(fd) == 1; }

void set_binary_mode(int) noexcept {}

int run_main(int argc, char** argv, Job job) { return job(argc, argv); }

}  // namespace kardo::platform
