// How many blocks to code at once when the caller does not say.
#pragma once

namespace kardo {

// The CPUs this process may run on (its affinity mask), lowered to a cgroup
// CPU quota when one applies (v2 cpu.max or v1 cpu.cfs_quota_us, rounded
// up), at most 8; at least 1.
unsigned default_workers();

// Most blocks a run codes at once, whatever is asked: each costs a slot of
// two block areas, so more could only fail or wait.
inline constexpr unsigned MAX_WORKERS = 256;

// The workers a run uses when `asked` for (0: default_workers()), at most
// MAX_WORKERS.
unsigned workers_for(unsigned asked);

// A restore's default is at most RESTORE_DEFAULT_WORKERS: that many decoders
// already keep the writer busy (a decoder restores about half as fast as a
// file is written), and each one more only takes a slot of about 48 MiB
// whose first touches cost time.
inline constexpr unsigned RESTORE_DEFAULT_WORKERS = 4;

// The same for a restore.
unsigned restore_workers_for(unsigned asked);

}  // namespace kardo
