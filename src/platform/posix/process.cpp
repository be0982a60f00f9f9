#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "platform/platform.h"

namespace kardo::platform {

void* allocate_aligned(std::size_t align, std::size_t size) noexcept {
  void* p = std::aligned_alloc(align, size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (p != nullptr && align >= kHugePage) ::madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

void free_aligned(void* p) noexcept { std::free(p); }

unsigned usable_cpus() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  return std::thread::hardware_concurrency();
}

bool is_console(int fd) noexcept { return ::isatty(fd) == 1; }

void set_binary_mode(int) noexcept {}

int run_main(int argc, char** argv, Job job) { return job(argc, argv); }

}  // namespace kardo::platform
