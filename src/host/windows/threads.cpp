// Worker threads and CPUs of a Windows host.
#include "host/windows/windows_api.h"

#include <pthread.h>

#include <bit>
#include <new>

#include "host/worker_thread.h"

namespace host {

namespace {

// What the new thread runs, handed over to it.
struct Start {
  void (*run)(void*);
  void* argument;
};

void* run_thread(void* start) {
  Start what = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  what.run(what.argument);
  return nullptr;
}

// The whole CPUs that a hard CPU rate limit of the process's job allows
// (a rate is in hundredths of a percent of all the machine's CPUs), at
// least 1; 0 without such a limit.
unsigned cpus_of_job_rate() {
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (!QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate,
                                 nullptr)) {
    return 0;  // no job, or a system that does not tell
  }
  constexpr DWORD kLimited = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE;
  constexpr DWORD kHardCap = JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
  if ((rate.ControlFlags & (kLimited | kHardCap)) != (kLimited | kHardCap)) return 0;
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  unsigned cpus = static_cast<unsigned>(static_cast<unsigned long long>(rate.CpuRate) *
                                        system.dwNumberOfProcessors / 10000);
  return cpus > 0 ? cpus : 1;
}

}  // namespace

// Started through the threads library that the C++ runtime's mutexes and
// thread-local variables are built on (winpthreads), not through the C
// runtime's _beginthreadex, which that library does not know of. With
// threads started so, a run under wine hung now and then as it exited:
// one in some hundreds of runs with 32 workers under load, in the
// library's pthread_key_delete, waiting for its lock of thread-local keys
// that no thread held any more. Started by the library, 3,000 runs in the
// same loop all ended. The stack size is kWorkerStackBytes, as on POSIX
// hosts. Threads go unnamed.
bool WorkerThread::start(void (*run)(void*), void* argument, const char*) {
  auto* start = new (std::nothrow) Start{run, argument};
  if (!start) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete start;
    return false;
  }
  pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, run_thread, start);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete start;
    return false;
  }
  handle_ = static_cast<std::uintptr_t>(thread);
  return true;
}

void WorkerThread::join() {
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

// The C runtime's heap serves every thread from one pool already.
void share_one_allocation_pool() {}

// Windows has no such request; its threads' turns stay as they are.
void ask_for_short_time_slices() {}

// Windows counts a thread's context switches without telling a wait from
// a preemption.
long thread_waits() {
  return -1;
}

// The CPUs of the process's affinity mask (within its processor group, as
// the process starts in one), capped by a hard CPU rate limit of its job.
unsigned cpus_for_look_ups(bool& by_quota) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  unsigned cpus = 1;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    cpus = static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
  }
  unsigned by_rate = cpus_of_job_rate();
  by_quota = by_rate > 0 && by_rate < cpus;
  if (by_quota) cpus = by_rate;
  return cpus > 0 ? cpus : 1;
}

}  // namespace host
