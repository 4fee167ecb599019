// The kernel's struct sched_attr, for sched_getattr and sched_setattr,
// which the C library declares neither of (Linux only).
#pragma once

#include <cstdint>

namespace host::posix {

struct SchedulingAttributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for the normal policy: the time slice asked for
  std::uint64_t deadline;
  std::uint64_t period;
  std::uint32_t util_min;
  std::uint32_t util_max;
};

}  // namespace host::posix
