// What the look-up pool asks of its host: a worker thread with a small
// stack of the program's choosing (the POSIX host writes the listing on
// one too), and how many CPUs the process may keep busy. Each host answers in a file of its own
// (posix/, windows/); the pool itself is portable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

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
  // Starts run(argument) on a new thread of kWorkerStackBytes; false when
  // the host has no thread (or no memory for its stack) to give. Where the
  // host names threads, it is named `name` (at most 15 characters).
  bool start(void (*run)(void*), void* argument, const char* name = "dorvanex-lookup");
  // Waits for the thread to end and gives its stack back; only for a
  // started thread.
  void join();

 private:
  std::uintptr_t handle_ = 0;  // the host's handle of the thread
  void* stack_ = nullptr;      // where the host maps the stack itself
  std::size_t stack_bytes_ = 0;
};

// Keeps the C library's memory allocator to one pool of memory for all
// threads, where it would otherwise give threads pools of their own (see
// the POSIX host); called by the run's ResourceOwner, before any thread
// starts.
void share_one_allocation_pool();

// Asks the host to run the process's threads in short turns, so that a
// thread woken on a busy machine gets a CPU at once rather than after the
// turn of the program running there: the listing's thread waits for the
// workers and the workers for it, many times a second. Their share of the
// CPUs stays what it was. Called by the run's ResourceOwner, before any
// thread starts, whose threads then have it from the start.
void ask_for_short_time_slices();

// How many times the calling thread has given up its CPU to wait (a call
// that blocked, not a preemption) since it started; -1 where the host does
// not count them.
long thread_waits();

// The CPUs the process may keep busy; at least 1. `by_quota` is set when a
// CPU quota (a container's limit) caps them below the CPUs it may run on.
unsigned cpus_for_look_ups(bool& by_quota);

}  // namespace host
