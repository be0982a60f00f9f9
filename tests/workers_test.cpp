// The default number of workers: the cgroup quota texts (v2 and v1), and the worker
// count under a one-CPU affinity mask seen through peak memory (each block
// in flight holds a 32 MiB area).
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "archive/default_workers.h"
#include "limited_run.h"
#include "platform/posix/cgroup.h"
#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using platform::cgroup_v1_mount;
using platform::cgroup_v1_path;
using platform::cgroup_v2_path;
using platform::CgroupMount;
using platform::cpus_of_cfs_quota;
using platform::cpus_of_cpu_max;
using test::Limits;
using test::run_limited;
using test::TempDir;

// The text holds a quota and a period, and the quotient is rounded up: 150000 / 100000 is 1.5 and
// gives 2, 50000 / 100000 gives 1. A result of 0 means no usable limit, which covers "max", a
// missing period, zero or negative numbers and trailing letters. A missing newline or an extra
// space does no harm.
TEST(Workers, CpuMaxText) {
  const struct {
    const char* text;
    unsigned cpus;
  } cases[] = {
      {"max 100000\n", 0},
      {"100000 100000\n", 1},
      {"150000 100000\n", 2},
      {"50000 100000\n", 1},
      {"1600000 100000", 16},
      {"200000 100000 \n", 2},
      {"", 0},
      {"100000\n", 0},
      {"0 100000\n", 0},
      {"100000 0\n", 0},
      {"-5 100000\n", 0},
      {"12x 100000\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
}

// The v2 entry is the one that starts with "0::", on whichever line it stands. "/" is a real
// answer, the root group, while an empty string means there is no such entry.
TEST(Workers, CgroupV2PathInProcSelfCgroup) {
  EXPECT_EQ(cgroup_v2_path("0::/user.slice/session-1.scope\n"), "/user.slice/session-1.scope");
  EXPECT_EQ(cgroup_v2_path("4:memory:/x\n1:cpu:/y\n0::/\n"), "/");
  EXPECT_EQ(cgroup_v2_path("4:memory:/x\n1:cpu,cpuacct:/y\n"), "");
  EXPECT_EQ(cgroup_v2_path(""), "");
}

// Here quota and period come as two texts, with the same rounding up. A quota of -1 means
// unlimited and gives 0, as does an empty or malformed text on either side.
TEST(Workers, CgroupV1QuotaTexts) {
  const struct {
    const char* quota;
    const char* period;
    unsigned cpus;
  } cases[] = {
      {"-1\n", "100000\n", 0},    {"100000\n", "100000\n", 1}, {"150000\n", "100000\n", 2},
      {"50000\n", "100000\n", 1}, {"400000", "100000", 4},     {"", "100000\n", 0},
      {"100000\n", "", 0},        {"100000\n", "0\n", 0},      {"12x\n", "100000\n", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cpus_of_cfs_quota(c.quota, c.period), c.cpus) << '"' << c.quota << "\" \"" << c.period << '"';
}

TEST(Workers, CgroupV1PathAndMount) {
  // One entry can list several controllers separated by commas, and each name must match as a
  // whole.
  const char* self = "12:pids:/a\n4:cpu,cpuacct:/docker/abc\n3:cpuset:/b\n0::/\n";
  EXPECT_EQ(cgroup_v1_path(self, "cpu"), "/docker/abc");
  EXPECT_EQ(cgroup_v1_path(self, "cpuacct"), "/docker/abc");
  EXPECT_EQ(cgroup_v1_path(self, "memory"), "");
  EXPECT_EQ(cgroup_v1_path("1:cpuset:/x\n", "cpu"), "");  // cpuset is not cpu
  EXPECT_EQ(cgroup_v1_path("0::/\n", "cpu"), "");

  // In each line the fourth field is the mount's root and the fifth its mount point; the
  // controllers stand among the last options. The kernel writes a space as \040, which has to be
  // decoded, so "cpu\040x" becomes "cpu x".
  const char* mountinfo =
      "25 30 0:22 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 25 0:29 / /sys/fs/cgroup/cpuset rw,relatime shared:9 - cgroup cgroup rw,cpuset\n"
      "34 25 0:30 /docker/abc /sys/fs/cgroup/cpu\\040x rw,relatime shared:10 - cgroup cgroup "
      "rw,cpu,cpuacct\n";
  CgroupMount m;
  ASSERT_TRUE(cgroup_v1_mount(mountinfo, "cpu", m));
  EXPECT_EQ(m.point, "/sys/fs/cgroup/cpu x");
  EXPECT_EQ(m.root, "/docker/abc");
  EXPECT_FALSE(cgroup_v1_mount(mountinfo, "memory", m));
  // A cgroup2 mount must not be taken for a v1 one.
  EXPECT_FALSE(cgroup_v1_mount("36 25 0:31 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n", "cpu", m));
}

TEST(Workers, DefaultFollowsTheAffinityMask) {
  EXPECT_GE(default_workers(), 1u);
  EXPECT_LE(default_workers(), 8u);
  // A restore takes fewer by default, as many as asked for otherwise.
  EXPECT_EQ(restore_workers_for(0), std::min(default_workers(), RESTORE_DEFAULT_WORKERS));
  EXPECT_EQ(restore_workers_for(7), 7u);

  // Two full blocks of zeros: every block in flight fills a 32 MiB area,
  // while the coded records stay tiny.
  TempDir dir;
  {
    const int fd = ::open((dir / "z").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} * 33554432), 0);
    ::close(fd);
  }
  const int cpu = test::first_allowed_cpu();
  for (const char* mode : {"-c", "-u"}) {
    SCOPED_TRACE(mode);
    const std::string file = std::string(mode) == "-c" ? "z" : "z.krd";
    auto peak = [&](const Limits& l) {
      const auto r = run_limited(dir.path(), {mode, file}, l);
      EXPECT_EQ(r.status, 0);
      return r.max_rss_kib;
    };
    const long one = peak(Limits().with_threads("1"));
    const long two_on_one_cpu = peak(Limits().with_threads("2").on_cpu(cpu));
    const long by_default = peak(Limits().on_cpu(cpu));
    // The measure sees a second block in flight...
    EXPECT_GT(two_on_one_cpu, one + 24 * 1024) << one << " KiB serially";
    // ...and by default one CPU gets one.
    EXPECT_LT(by_default, one + 16 * 1024) << two_on_one_cpu << " KiB with two workers";
  }
  EXPECT_EQ(test::read_file(dir / "z").size(), std::size_t{2} * 33554432);
}

}  // namespace
}  // namespace kardo
