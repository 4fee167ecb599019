// The CPU quota of the process's control group, read from the files of a
// hierarchy laid out in a temporary directory as the kernel shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/posix/cpu_share.h"
#include "test_board.h"

using namespace testing_support;

namespace {

// In the kernel's mountinfo form, the fourth field is the part of the hierarchy that is mounted
// and the fifth is where. After the dash comes the type, which tells cgroup (v1) from cgroup2
// (v2).
constexpr const char* kMounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// A container's view: its own group is the root of the mounts.
constexpr const char* kContainerMounts =
    "50 40 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
    "51 40 0:39 /box /sys/fs/cgroup/my\\040groups rw - cgroup2 cgroup2 rw\n";

// The path starts with a slash, as the process would see it; the test cuts that off to place the
// file under the temporary root.
struct QuotaFile {
  std::string path;  // under the temporary root
  std::string text;
};

// `own_groups` has lines of the form id:controllers:path, where "0::" marks the v2 group. A `cpus`
// of 0 means that no quota applies.
struct Case {
  const char* what;
  const char* own_groups;
  const char* mounts;
  std::vector<QuotaFile> files;
  unsigned cpus;
};

// The count is quota divided by period, rounded down but at least 1: 250000 / 100000 gives 2, and
// 20000 / 100000 gives 1, since 0 would read as no quota. A limit on a parent group binds its
// children too. In the container, the mount's root is taken off the group's path: /box/job under a
// mount of /box is found at /job below the mount point, whose \040 stands for a blank.
TEST(CpuShare, QuotaOfTheControlGroup) {
  const std::string v2 = "/sys/fs/cgroup/unified";
  const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct";
  const Case cases[] = {
      {"no groups", "", kMounts, {}, 0},
      {"v2, no quota", "0::/app\n", kMounts, {{v2 + "/app/cpu.max", "max 100000\n"}}, 0},
      {"v2, one CPU", "0::/app\n", kMounts, {{v2 + "/app/cpu.max", "100000 100000\n"}}, 1},
      {"v2, part of a CPU", "0::/app\n", kMounts, {{v2 + "/app/cpu.max", "20000 100000\n"}}, 1},
      {"v2, two and a half CPUs counted as two",
       "0::/app\n",
       kMounts,
       {{v2 + "/app/cpu.max", "250000 100000\n"}},
       2},
      {"v2, the quota of a group above",
       "0::/app/run\n",
       kMounts,
       {{v2 + "/cpu.max", "max 100000\n"},
        {v2 + "/app/cpu.max", "300000 100000\n"},
        {v2 + "/app/run/cpu.max", "max 100000\n"}},
       3},
      {"v1, no quota",
       "2:cpu,cpuacct:/app\n1:cpuset:/\n",
       kMounts,
       {{v1 + "/app/cpu.cfs_quota_us", "-1\n"}, {v1 + "/app/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1, four CPUs",
       "2:cpu,cpuacct:/app\n1:cpuset:/\n",
       kMounts,
       {{v1 + "/app/cpu.cfs_quota_us", "200000\n"}, {v1 + "/app/cpu.cfs_period_us", "50000\n"}},
       4},
      {"v1 and v2 both, the smaller",
       "2:cpu,cpuacct:/app\n0::/app\n",
       kMounts,
       {{v1 + "/app/cpu.cfs_quota_us", "200000\n"},
        {v1 + "/app/cpu.cfs_period_us", "100000\n"},
        {v2 + "/app/cpu.max", "100000 100000\n"}},
       1},
      {"v1 in a container, the group at the mount's root",
       "3:cpu:/docker/abc\n",
       kContainerMounts,
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v2 below the mount's root, a blank in the mount point",
       "0::/box/job\n",
       kContainerMounts,
       {{"/sys/fs/cgroup/my groups/job/cpu.max", "200000 100000\n"}},
       2},
      {"v2, a group outside the mounted part", "0::/elsewhere\n", kContainerMounts, {}, 0},
      {"unreadable quota files", "0::/app\n", kMounts, {{v2 + "/app/cpu.max", ""}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so that no quota file of an earlier case can be found by a later
    // one.
    TempBoard root;
    for (const QuotaFile& file : c.files) {
      // Joined with its leading slash, the path would count as absolute and, by the rules of
      // std::filesystem, replace the root instead of extending it.
      fs::create_directories((root / file.path.substr(1)).parent_path());
      root.write(file.path.substr(1), file.text);
    }
    // The mount points are looked up below the temporary root, so the machine's own control groups
    // do not affect the result.
    EXPECT_EQ(host::posix::cpus_of_quota(c.own_groups, c.mounts, root.root().string()), c.cpus);
  }
}

// However the machine is set up, a run may keep at least one CPU busy.
TEST(CpuShare, AtLeastOneCpu) {
  // This one asks the real machine, whose count is not known here, so only the lower bound can be
  // checked.
  EXPECT_GE(host::posix::usable_cpus(), 1u);
}

}  // namespace
