/*
 * Works out how many CPUs the cgroup quotas leave this process, with 0 meaning no limit
 * throughout. cpu_quota() reads /proc/self/cgroup once and hands the text to a v2 and a v1 lookup.
 * Each finds the process's own folder, and tightest_up_from() then climbs to the root, keeping the
 * smallest quota. The path lookups return views into the text they are given, so that text must
 * outlive them. Missing or malformed files end up as 0, not as an error.
 */
#include "cgroup.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "platform/platform.h"

namespace kardo::platform {
namespace {

// A file that cannot be opened gives an empty string, which the parsers below turn into "no
// limit"; a folder without a quota file therefore needs no special case.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The tightest quota on the way from our cgroup up to the root of its
// hierarchy: a parent's limit binds its children too. cpus_in(folder) reads
// one folder's quota.
template <class CpusIn>
unsigned tightest_up_from(std::string path, const CpusIn& cpus_in) {
  unsigned best = 0;
  for (;;) {
    const unsigned n = cpus_in(path);
    // 0 means no limit, so it must not win the minimum: readings of 0, 4 and 2 give 2.
    if (n != 0 && (best == 0 || n < best)) best = n;
    // The root is read before the loop stops: "/a/b" is followed by "/a", then "/". The path has
    // to start with '/', as both callers ensure; with no slash in it, resize() would be handed
    // npos and throw.
    if (path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    path.resize(slash == 0 ? 1 : slash);
  }
  return best;
}

unsigned quota_cpus_v2(const std::string& self) {
  const std::string path(cgroup_v2_path(self));
  if (path.empty() || path[0] != '/') return 0;
  return tightest_up_from(
      path, [](const std::string& p) { return cpus_of_cpu_max(slurp("/sys/fs/cgroup" + p + "/cpu.max")); });
}

// The cpu controller of cgroup v1, where it is mounted; only the part of
// the hierarchy below the mount's root is visible (a container's).
unsigned quota_cpus_v1(const std::string& self) {
  const std::string path(cgroup_v1_path(self, "cpu"));
  CgroupMount mount;
  if (path.empty() || path[0] != '/' || !cgroup_v1_mount(slurp("/proc/self/mountinfo"), "cpu", mount))
    return 0;
  std::string below = path;
  // Turns the path from /proc into one below the mount point. With root "/box", "/box/a" becomes
  // "/a" and "/box" becomes "/", while "/boxes" is refused because the match must end at a slash.
  if (mount.root != "/") {
    if (path.compare(0, mount.root.size(), mount.root) != 0 ||
        (path.size() > mount.root.size() && path[mount.root.size()] != '/'))
      return 0;
    below = path.size() == mount.root.size() ? "/" : path.substr(mount.root.size());
  }
  return tightest_up_from(below, [&](const std::string& p) {
    const std::string dir = mount.point + (p == "/" ? "" : p);
    return cpus_of_cfs_quota(slurp(dir + "/cpu.cfs_quota_us"), slurp(dir + "/cpu.cfs_period_us"));
  });
}

// A whole decimal number (after trimming blanks and line ends); false for
// anything else, a sign included.
bool parse_count(std::string_view text, std::uint64_t& value) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // from_chars takes neither a sign nor a leading blank for an unsigned type and reports overflow
  // as an error; comparing the end pointer rejects trailing text such as "12x".
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

unsigned cpus_of(std::uint64_t quota, std::uint64_t period) {
  // Rounds up, so a partial CPU counts as one: 150000 / 100000 gives 1 + 1 = 2. The period must
  // not be 0, which both callers check.
  const std::uint64_t cpus = quota / period + (quota % period != 0);
  return cpus < std::numeric_limits<unsigned>::max() ? static_cast<unsigned>(cpus)
                                                     : std::numeric_limits<unsigned>::max();
}

// The lines of a text, without their line ends.
template <class Each>
void for_each_line(std::string_view text, const Each& each) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    // A callback that returns true ends the walk, so the first matching line wins.
    if (each(text.substr(0, end))) return;
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
}

// Whether a comma-separated list holds `word`.
bool lists(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (comma == std::string_view::npos) comma = list.size();
    // Whole items are compared, so "cpu" is not found in "cpuacct".
    if (list.substr(0, comma) == word) return true;
    list.remove_prefix(comma == list.size() ? comma : comma + 1);
  }
  return false;
}

// A mountinfo field, with its octal escapes (\040 for a space) undone.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    // A first digit of at most 3 keeps the value within one byte (\377 is 255). For \040 the sum
    // is 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three such digits is copied as it
    // is.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] <= '3' && octal(i + 1) && octal(i + 2) &&
        octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::string_view cgroup_v2_path(std::string_view text) {
  std::string_view path;
  for_each_line(text, [&](std::string_view line) {
    if (line.substr(0, 3) != "0::") return false;
    path = line.substr(3);
    return true;
  });
  return path;
}

std::string_view cgroup_v1_path(std::string_view text, std::string_view controller) {
  std::string_view path;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t first = line.find(':');
    // Only the first two colons separate fields, so a path that contains colons stays whole. The
    // v2 line "0::/x" has an empty controller list and never matches here.
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos || !lists(line.substr(first + 1, second - first - 1), controller))
      return false;
    path = line.substr(second + 1);
    return true;
  });
  return path;
}

bool cgroup_v1_mount(std::string_view mountinfo, std::string_view controller, CgroupMount& mount) {
  bool found = false;
  for_each_line(mountinfo, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const std::size_t dash = line.find(" - ");
    // The number of optional fields varies, so the line is split at " - " and each side is read
    // from its own start.
    if (dash == std::string_view::npos) return false;
    std::string_view fields[5];
    std::string_view head = line.substr(0, dash);
    for (auto& f : fields) {
      const std::size_t space = head.find(' ');
      f = head.substr(0, space);
      head.remove_prefix(space == std::string_view::npos ? head.size() : space + 1);
    }
    std::string_view tail = line.substr(dash + 3);
    const std::size_t s1 = tail.find(' ');
    const std::size_t s2 = s1 == std::string_view::npos ? s1 : tail.find(' ', s1 + 1);
    // The exact type keeps "cgroup2" mounts out, and the controller is looked up in the
    // super-options, as in "rw,cpu,cpuacct".
    if (s2 == std::string_view::npos || tail.substr(0, s1) != "cgroup" ||
        !lists(tail.substr(s2 + 1), controller))
      return false;
    mount.root = unescape(fields[3]);
    mount.point = unescape(fields[4]);
    found = !mount.root.empty() && !mount.point.empty();
    return found;
  });
  return found;
}

unsigned cpus_of_cfs_quota(std::string_view quota, std::string_view period) {
  std::uint64_t q = 0, p = 0;
  // -1 (no limit) fails to parse as a count.
  if (!parse_count(quota, q) || !parse_count(period, p) || q == 0 || p == 0) return 0;
  return cpus_of(q, p);
}

// "200000 100000" gives 2. For "max 100000" the first half is no number, so the result is 0; the
// line end after the period is trimmed by parse_count().
unsigned cpus_of_cpu_max(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return 0;
  std::uint64_t q = 0, p = 0;
  if (!parse_count(text.substr(0, space), q) || !parse_count(text.substr(space + 1), p) || q == 0 || p == 0)
    return 0;  // "max", or nothing we understand
  return cpus_of(q, p);
}

unsigned cpu_quota() {
  const std::string self = slurp("/proc/self/cgroup");
  const unsigned v2 = quota_cpus_v2(self), v1 = quota_cpus_v1(self);
  // With at least one of them 0, the sum is the other one, or 0 when neither sets a limit.
  if (v2 == 0 || v1 == 0) return v2 + v1;
  return v2 < v1 ? v2 : v1;
}

}  // namespace kardo::platform
