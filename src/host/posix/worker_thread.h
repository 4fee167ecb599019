// Starting and joining the look-up pool's threads: the one part of the
// pool that asks the host for a thread, so that the size of each thread's
// stack is the program's choice rather than the stack limit's.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace host::posix {

// The stack of a worker thread. A look-up, the scan of a directory and
// the search for a path need a few KiB; the rest is room for the C
// library and, in the sanitizers' builds, their larger frames. The
// default would be the main thread's stack limit (8 MiB, often more),
// reserved for every thread out of the address space a run may use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kWorkerStackBytes = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kWorkerStackBytes = 1024 * 1024;
#else
inline constexpr std::size_t kWorkerStackBytes = 128 * 1024;
#endif
#else
inline constexpr std::size_t kWorkerStackBytes = 128 * 1024;
#endif

class WorkerThread {
 public:
  // Starts run(argument) on a new thread; false when the host has no
  // thread (or no memory for its stack) to give.
  bool start(void* (*run)(void*), void* argument);
  // Waits for the thread to end; only for a started thread.
  void join();

 private:
  pthread_t thread_{};
};

// Keeps the C library's memory allocator to one pool of memory for all
// threads: by default each thread that allocates may get a pool of its
// own, and each reserves 64 MiB of address space, so that the address
// space a run needs (ulimit -v) would depend on how many threads ever
// allocated. The workers allocate little (the names of a directory now
// and then), so sharing the one pool costs no time.
void share_one_allocation_pool();

}  // namespace host::posix
