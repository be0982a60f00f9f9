// How many blocks to code at once when the caller does not say.
#pragma once

#include <string_view>

namespace kardo {

// The CPUs this process may run on (its affinity mask), lowered to a cgroup
// v2 CPU quota when one applies (rounded up), at most 8; at least 1.
unsigned default_workers();

// Most blocks a run codes at once, whatever is asked: each costs a slot of
// two block areas, so more could only fail or wait.
inline constexpr unsigned MAX_WORKERS = 256;

// The workers a run uses when `asked` for (0: default_workers()), at most
// MAX_WORKERS.
unsigned workers_for(unsigned asked);

// The CPUs a cgroup v2 cpu.max text ("<quota> <period>" or "max <period>")
// allows, rounded up; 0 when it sets no limit or cannot be read.
unsigned cpus_of_cpu_max(std::string_view text);

// The cgroup v2 path ("0::<path>" line) in a /proc/self/cgroup text; empty
// when there is none.
std::string_view cgroup_v2_path(std::string_view proc_self_cgroup);

}  // namespace kardo
