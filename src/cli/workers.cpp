/*
 * Turns an environment setting into a worker count.
 */
#include "workers.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace kardo {

unsigned worker_count() {
  if (const char* env = std::getenv("KARDO_THREADS")) {
    unsigned n = 0;
    const char* end = env + std::strlen(env);
    const auto r = std::from_chars(env, end, n);
    // "8x" stops before end and "-2" sets ec, so both give 0.
    if (r.ec == std::errc() && r.ptr == end && n > 0) return n;
  }
  return 0;
}

}  // namespace kardo
