// Worker threads and CPUs of a POSIX host.
#include <limits.h>
#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstring>
#include <new>

#include "host/posix/cpu_share.h"
#include "host/worker_thread.h"

namespace host {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "a thread's handle must fit");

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

}  // namespace

bool WorkerThread::start(void (*run)(void*), void* argument) {
  auto* start = new (std::nothrow) Start{run, argument};
  if (!start) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete start;
    return false;
  }
  pthread_t thread{};
  bool started = pthread_attr_setstacksize(&attributes, kWorkerStackBytes) == 0 &&
                 pthread_create(&thread, &attributes, run_thread, start) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    delete start;
    return false;
  }
#if defined(__GLIBC__)
  // Told apart from the listing's thread in top -H, ps -L and perf.
  pthread_setname_np(thread, "dorvanex-lookup");
#endif
  std::memcpy(&handle_, &thread, sizeof thread);
  return true;
}

void WorkerThread::join() {
  pthread_t thread;
  std::memcpy(&thread, &handle_, sizeof thread);
  pthread_join(thread, nullptr);
}

// By default each thread that allocates may get a pool of its own, and
// each reserves 64 MiB of address space, so that the address space a run
// needs (ulimit -v) would depend on how many threads ever allocated. The
// workers allocate little (the names of a directory now and then), so
// sharing the one pool costs no time.
void share_one_allocation_pool() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

unsigned cpus_for_look_ups(bool& by_quota) {
  return posix::usable_cpus(&by_quota);
}

}  // namespace host
