// How many CPUs this process may keep busy: those of its affinity mask,
// capped by a CPU quota of its control group (a container's CPU limit).
#pragma once

#include <string>
#include <string_view>

namespace host::posix {

// The CPUs the process may run on, capped by the quota; at least 1.
// `by_quota`, when given, is set when the quota is what capped them.
unsigned usable_cpus(bool* by_quota = nullptr);

// The whole CPUs that the CPU quota of the process's control group and of
// every group above it allows, at least 1 for any quota; 0 when there is
// no quota. `own_groups` is the text of /proc/self/cgroup, `mounts` that
// of /proc/self/mountinfo; `root` goes before every mount point read from
// it (empty for the host's own file system, a directory in tests).
unsigned cpus_of_quota(std::string_view own_groups, std::string_view mounts,
                       const std::string& root);

}  // namespace host::posix
