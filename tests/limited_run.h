// Running the executable under resource limits, a CPU mask or a given
// worker count, with its peak memory.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Sanitizer runtimes reserve terabytes of address space and add memory of
// their own, so address-space limits and memory figures only mean something
// without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KARDO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KARDO_TEST_SANITIZED 1
#endif
#endif

namespace kardo::test {

struct Limits {
  std::string threads;                  // KARDO_THREADS, when not empty
  std::optional<rlim_t> address_space;  // RLIMIT_AS, bytes
  std::optional<rlim_t> file_size;      // RLIMIT_FSIZE, bytes; SIGXFSZ is ignored
  std::optional<int> cpu;               // run on this CPU alone

  Limits& with_threads(std::string n) {
    threads = std::move(n);
    return *this;
  }
  Limits& with_address_space(rlim_t bytes) {
    address_space = bytes;
    return *this;
  }
  Limits& with_file_size(rlim_t bytes) {
    file_size = bytes;
    return *this;
  }
  Limits& on_cpu(int c) {
    cpu = c;
    return *this;
  }
};

struct LimitedResult {
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output
  long max_rss_kib = 0;
};

// Runs kardo with args in cwd; its standard output goes through a file
// that is removed before this returns.
LimitedResult run_limited(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                          const Limits& limits);

// The first CPU this process may run on.
int first_allowed_cpu();

// The names a folder holds, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace kardo::test
