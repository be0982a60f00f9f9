// Linux cgroup CPU quotas (v2 cpu.max, v1 cpu.cfs_quota_us) read from
// the texts of /proc and /sys/fs/cgroup; cpu_quota() in platform.h uses them.
#pragma once

#include <string>
#include <string_view>

namespace kardo::platform {

// The CPUs a cgroup v2 cpu.max text ("<quota> <period>" or "max <period>")
// allows, rounded up; 0 when it sets no limit or cannot be read.
unsigned cpus_of_cpu_max(std::string_view text);

// The cgroup v2 path ("0::<path>" line) in a /proc/self/cgroup text; empty
// when there is none.
std::string_view cgroup_v2_path(std::string_view proc_self_cgroup);

// The path of the cgroup v1 hierarchy that holds `controller` ("N:cpu,cpuacct:<path>")
// in a /proc/self/cgroup text; empty when there is none.
std::string_view cgroup_v1_path(std::string_view proc_self_cgroup, std::string_view controller);

// Where a cgroup v1 hierarchy is mounted: the mount point, and the cgroup
// path that the mount shows at its top ("/" but in a container).
struct CgroupMount {
  std::string point;
  std::string root;
};
// The mount of the v1 hierarchy holding `controller` in a
// /proc/self/mountinfo text; false when there is none.
bool cgroup_v1_mount(std::string_view mountinfo, std::string_view controller, CgroupMount& mount);

// The CPUs a cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us allow,
// rounded up; 0 when the quota is -1 (none) or either cannot be read.
unsigned cpus_of_cfs_quota(std::string_view quota, std::string_view period);

}  // namespace kardo::platform
