// Worker threads and CPUs of a POSIX host.
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstring>
#include <new>

#include "host/posix/cpu_share.h"
#include "host/posix/scheduling_attributes.h"
#include "host/worker_thread.h"

namespace host {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "a thread's handle must fit");

// What the new thread runs, handed over to it, and its name.
struct Start {
  void (*run)(void*);
  void* argument;
  const char* name;
};

// Told apart from the listing's thread in top -H, ps -L and perf. A
// thread names itself: naming another thread would open a file of /proc
// on the starting thread, and take a descriptor there.
void* run_thread(void* start) {
  Start what = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
#if defined(__GLIBC__)
  pthread_setname_np(pthread_self(), what.name);
#endif
  what.run(what.argument);
  return nullptr;
}

}  // namespace

// The thread's stack, with a guard page below it, mapped here rather than
// by the C library: the C library keeps the stacks of ended threads for
// threads to come, so that ending the workers would give back none of the
// address space they took (see LookUpPool::end_workers).
bool WorkerThread::start(void (*run)(void*), void* argument, const char* name) {
  std::size_t guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t mapped = guard + kWorkerStackBytes;
  void* stack =
      mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  auto* start = new (std::nothrow) Start{run, argument, name};
  pthread_attr_t attributes;
  bool ready =
      start && mprotect(stack, guard, PROT_NONE) == 0 && pthread_attr_init(&attributes) == 0;
  if (!ready) {
    delete start;
    munmap(stack, mapped);
    return false;
  }
  pthread_t thread{};
  bool started = pthread_attr_setstack(&attributes, static_cast<char*>(stack) + guard,
                                       kWorkerStackBytes) == 0 &&
                 pthread_create(&thread, &attributes, run_thread, start) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    delete start;
    munmap(stack, mapped);
    return false;
  }
  std::memcpy(&handle_, &thread, sizeof thread);
  stack_ = stack;
  stack_bytes_ = mapped;
  return true;
}

// The stack is unmapped once the thread has ended on it.
void WorkerThread::join() {
  pthread_t thread;
  std::memcpy(&thread, &handle_, sizeof thread);
  pthread_join(thread, nullptr);
  munmap(stack_, stack_bytes_);
  stack_ = nullptr;
}

// By default each thread that allocates may get a pool of its own, and
// each reserves 64 MiB of address space, so that the address space a run
// needs (ulimit -v) would depend on how many threads ever allocated. The
// workers allocate little (the names of a directory now and then), so
// sharing the one pool costs no time.
//
// Large blocks are mapped apart, as the allocator starts out doing. By
// default a freed large block raises that threshold, so that a scan which
// ran out of memory on a worker, freeing its names, would have the scan
// made again once the workers end take its memory from the heap, whose
// holes are not given back: it would need more address space than the
// same scan in a run without workers.
void share_one_allocation_pool() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

#if defined(__linux__) && defined(SYS_sched_setattr) && defined(SYS_sched_getattr)
namespace {

using posix::SchedulingAttributes;

constexpr std::uint64_t kSchedFlagResetOnFork = 0x01;

// The shortest slice Linux grants. A waking thread whose slice is shorter
// than that of the thread running on its CPU may take the CPU at once
// (Linux 6.12 and later, which read a normal thread's runtime as its
// slice); older kernels take the request and ignore it. Each thread
// started later inherits it.
constexpr std::uint64_t kShortSliceNanoseconds = 100'000;

}  // namespace

// Only for the normal policy, with its niceness kept: a run started under
// nice keeps it, and one started under chrt as a batch, idle or real-time
// task is left as it is, as is a slice already shorter. Nothing is
// reported when the kernel refuses; the run is then only slower on a busy
// machine, as before.
void ask_for_short_time_slices() {
  SchedulingAttributes attributes{};
  if (syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) return;
  if (attributes.policy != SCHED_OTHER) return;
  if (attributes.runtime != 0 && attributes.runtime <= kShortSliceNanoseconds) return;
  attributes.size = sizeof attributes;
  attributes.flags &= kSchedFlagResetOnFork;
  attributes.runtime = kShortSliceNanoseconds;
  syscall(SYS_sched_setattr, 0, &attributes, 0);
}
#else
void ask_for_short_time_slices() {}
#endif

// Linux counts a thread's voluntary context switches apart from the
// involuntary ones (preemptions).
long thread_waits() {
#if defined(RUSAGE_THREAD)
  struct rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) == 0) return usage.ru_nvcsw;
#endif
  return -1;
}

unsigned cpus_for_look_ups(bool& by_quota) {
  return posix::usable_cpus(&by_quota);
}

}  // namespace host
