// An area directory of a POSIX host, as the look-ups of its blocks share
// it on any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "host/look_up_pool.h"
#include "host/posix/board_paths.h"
#include "host/posix/entry_index.h"

namespace host::posix {

// The open directory and, built at most once, its names for matching
// ignoring case. Any thread may look names up in it.
class AreaDirectory : public LookUpArea {
 public:
  // `names_needed`, when given, is set once a look-up of this area needs
  // the area's names. `owner` is the run's, which outlives the area.
  AreaDirectory(DirectoryHandle directory, ResourceOwner& owner,
                std::atomic<bool>* names_needed = nullptr);
  int fd() const { return directory_.fd(); }
  // The directory to look names up in from this thread: on a worker thread
  // a descriptor of the thread's own, because the kernel counts the users
  // of a descriptor shared by threads on every look-up, and the threads
  // would wait for each other there.
  int fd_for_look_ups() const;

  // Takes names scanned already; only before any look-up can see the area.
  void adopt_names(EntryIndex&& names);
  // The names if they are built, else null.
  const EntryIndex* names_if_built() const;
  // The names, scanned by the first thread that needs them; the others
  // wait for that scan rather than making their own. A scan that did not
  // fit in memory throws std::bad_alloc, and one that failed for want of a
  // descriptor answers this look-up as failed; neither is kept, so the
  // next look-up that needs the names scans again (after one that did not
  // fit, only on the listing's thread).
  const EntryIndex& names();

  // Reads the names ahead of the look-ups that may need them, on any
  // thread: a look-up that needs them meanwhile waits for this scan rather
  // than making its own. Kept only when whole and of at most `most_names`
  // names; a scan that fails, or does not fit in memory, is dropped, and
  // left to the look-ups, which meet it as they would have without this
  // one. Nothing where the names are read already or being read.
  void scan_ahead(std::size_t most_names);
  // scan_ahead as a task for the look-up pool, for a directory of at most
  // kMostNamesAhead names: a larger one is not read ahead, as its names
  // would be held beside those of the areas still being looked up.
  static constexpr std::size_t kMostNamesAhead = 16384;  // about half a MiB
  LookUpPool::Task& scan_task() { return scan_task_; }

  // Whether a name of this area was found only spelled otherwise on disk:
  // then the area's names are worth searching before the name as listed
  // is tried, since the next names are likely spelled otherwise too.
  bool spelled_otherwise() const { return spelled_otherwise_.load(std::memory_order_relaxed); }
  // Whether such a name was the name as listed in lower case (as on a
  // board whose names a copy folded so): the next may well be too.
  bool spelled_in_lower_case() const { return in_lower_case_.load(std::memory_order_relaxed); }
  // Whether the directory held no name with an ASCII capital letter when
  // the area was opened (as the check found it): then a name matched
  // ignoring case can only be the name in lower case. Noted only before any
  // look-up can see the area.
  bool names_folded() const { return names_folded_; }
  void note_names_folded() { names_folded_ = true; }

  void note_other_spelling(bool in_lower_case) {
    if (in_lower_case) in_lower_case_.store(true, std::memory_order_relaxed);
    spelled_otherwise_.store(true, std::memory_order_relaxed);
  }

 private:
  const EntryIndex& scan_once();
  static void scan_ahead_piece(void* area, std::size_t piece);

  DirectoryHandle directory_;
  ResourceOwner& owner_;
  std::atomic<bool>* names_needed_;
  std::uint64_t serial_;  // tells this area from any other of the run
  EntryIndex names_;
  std::atomic<bool> built_{false};
  std::atomic<bool> spelled_otherwise_{false};
  std::atomic<bool> in_lower_case_{false};
  bool names_folded_ = false;
  std::mutex mutex_;
  std::condition_variable scanned_;
  bool scanning_ = false;
  bool out_of_memory_ = false;  // the last scan did not fit: no worker scans again
  LookUpPool::Task scan_task_{scan_ahead_piece, this};
};

// A worker thread gives back its own descriptor of the last area it
// looked names up in, as it ends.
void close_own_directory();

}  // namespace host::posix
