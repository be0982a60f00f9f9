/*
 * Picks how many blocks to code at once. A request of 0 takes the smaller of the usable CPU count
 * and the cgroup v2 quota, kept between 1 and kMaxDefault; other requests are only capped at
 * MAX_WORKERS. The quota comes from two text parsers fed with files under /proc and /sys, where 0
 * stands for no known limit.
 */
#include "workers.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace kardo {
namespace {

constexpr unsigned kMaxDefault = 8;

// A file that cannot be opened gives an empty string, which both parsers take as nothing found.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The tightest quota on the way from our cgroup up to the root: a parent's
// limit binds its children too.
unsigned quota_cpus() {
  const std::string self = slurp("/proc/self/cgroup");
  std::string path(cgroup_v2_path(self));
  // The leading slash is needed below: with it, find_last_of finds a slash in every pass of the
  // loop.
  if (path.empty() || path[0] != '/') return 0;
  unsigned best = 0;
  for (;;) {
    const unsigned n = cpus_of_cpu_max(slurp("/sys/fs/cgroup" + path + "/cpu.max"));
    if (n != 0 && (best == 0 || n < best)) best = n;
    if (path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    // Cuts the last component: "/a/b" becomes "/a", then "/". The root keeps its one character, so
    // it is read too before the loop ends.
    path.resize(slash == 0 ? 1 : slash);
  }
  return best;
}

}  // namespace

std::string_view cgroup_v2_path(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(0, end);
    if (line.substr(0, 3) == "0::") return line.substr(3);
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
  return {};
}

unsigned cpus_of_cpu_max(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view quota = text.substr(0, space);
  std::string_view period = text.substr(space + 1);
  while (!period.empty() && (period.back() == '\n' || period.back() == ' ')) period.remove_suffix(1);
  std::uint64_t q = 0, p = 0;
  const auto rq = std::from_chars(quota.data(), quota.data() + quota.size(), q);
  const auto rp = std::from_chars(period.data(), period.data() + period.size(), p);
  if (rq.ec != std::errc() || rq.ptr != quota.data() + quota.size() || rp.ec != std::errc() ||
      rp.ptr != period.data() + period.size() || q == 0 || p == 0)
    return 0;  // "max", or nothing we understand
  // "150000 100000" gives 1 + 1 = 2 CPUs. Adding p - 1 before dividing could overflow for a huge
  // quota.
  const std::uint64_t cpus = q / p + (q % p != 0);
  return cpus < std::numeric_limits<unsigned>::max() ? static_cast<unsigned>(cpus)
                                                     : std::numeric_limits<unsigned>::max();
}

unsigned default_workers() {
  unsigned n = platform::usable_cpus();
  const unsigned quota = quota_cpus();
  if (quota != 0 && quota < n) n = quota;
  if (n == 0) n = 1;
  return n < kMaxDefault ? n : kMaxDefault;
}

unsigned workers_for(unsigned asked) {
  if (asked == 0) return default_workers();
  return asked < MAX_WORKERS ? asked : MAX_WORKERS;
}

}  // namespace kardo
