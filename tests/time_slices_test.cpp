// The short time slices a run asks for keep what the user set: the
// niceness of a run started under nice, and the policy of one started
// under chrt, which is then left alone.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "host/posix/scheduling_attributes.h"
#include "host/worker_thread.h"

namespace {

using host::posix::SchedulingAttributes;

SchedulingAttributes attributes_of_this_thread() {
  SchedulingAttributes attributes{};
  EXPECT_EQ(syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0), 0);
  return attributes;
}

struct Case {
  const char* what;
  int policy;
  int nice;
  bool slice_shortened;
};

// Each case runs on a thread of its own, whose settings end with it.
TEST(TimeSlices, ShortenedOnlyForTheNormalPolicyWithItsNicenessKept) {
  const Case cases[] = {
      {"normal", SCHED_OTHER, 0, true},
      {"under nice", SCHED_OTHER, 7, true},
      {"a batch task", SCHED_BATCH, 3, false},
      {"an idle task", SCHED_IDLE, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread([&c] {
      sched_param none{};
      ASSERT_EQ(sched_setscheduler(0, c.policy, &none), 0);
      ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), c.nice), 0);
      SchedulingAttributes before = attributes_of_this_thread();

      host::ask_for_short_time_slices();

      SchedulingAttributes after = attributes_of_this_thread();
      EXPECT_EQ(after.policy, static_cast<std::uint32_t>(c.policy));
      EXPECT_EQ(after.nice, c.nice);
      EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), c.nice);
      // A kernel that reads no slice of a normal thread reports none.
      if (c.slice_shortened && before.runtime != 0) {
        EXPECT_EQ(after.runtime, 100'000u);
      } else {
        EXPECT_EQ(after.runtime, before.runtime);
      }
    }).join();
  }
}

}  // namespace
#endif
