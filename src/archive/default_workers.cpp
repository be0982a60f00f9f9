/*
 * Turns a requested worker count into the one a run uses: zero takes a default from the machine,
 * any other number is only capped.
 */
#include "default_workers.h"

#include "platform/platform.h"

namespace kardo {
namespace {

constexpr unsigned kMaxDefault = 8;

}  // namespace

unsigned default_workers() {
  unsigned n = platform::usable_cpus();
  const unsigned quota = platform::cpu_quota();
  if (quota != 0 && quota < n) n = quota;
  if (n == 0) n = 1;
  return n < kMaxDefault ? n : kMaxDefault;
}

unsigned workers_for(unsigned asked) {
  if (asked == 0) return default_workers();
  return asked < MAX_WORKERS ? asked : MAX_WORKERS;
}

unsigned restore_workers_for(unsigned asked) {
  // The restore cap binds only the default: asking for 12 gives 12.
  if (asked != 0) return workers_for(asked);
  const unsigned n = default_workers();
  return n < RESTORE_DEFAULT_WORKERS ? n : RESTORE_DEFAULT_WORKERS;
}

}  // namespace kardo
