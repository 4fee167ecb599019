#include "host/posix/worker_thread.h"

#include <limits.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace host::posix {

bool WorkerThread::start(void* (*run)(void*), void* argument) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = pthread_attr_setstacksize(&attributes, kWorkerStackBytes) == 0 &&
                 pthread_create(&thread_, &attributes, run, argument) == 0;
  pthread_attr_destroy(&attributes);
#if defined(__GLIBC__)
  // Told apart from the listing's thread in top -H, ps -L and perf.
  if (started) pthread_setname_np(thread_, "dorvanex-lookup");
#endif
  return started;
}

void WorkerThread::join() {
  pthread_join(thread_, nullptr);
}

void share_one_allocation_pool() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace host::posix
