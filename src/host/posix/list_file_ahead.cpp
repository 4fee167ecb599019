#include "host/posix/list_file_ahead.h"

#include <new>
#include <utility>

#include "host/posix/entry_index.h"
#include "host/posix/scanned_directories.h"

namespace host::posix {

ListFileAhead::ListFileAhead(LookUpPool& pool, ScannedDirectories& scans) : pool_(pool) {
  expected_.scans = &scans;
}

void ListFileAhead::expect(std::string_view stored_path, bool scan_ahead) {
  finish();
  expected_.path.assign(stored_path);
  expected_.found = FoundPath();
  expected_.search = Search::missing;
  expected_.out_of_memory = false;
  expected_.scan_ahead = scan_ahead;
  expecting_ = true;
  searching_ = true;
  pool_.start_task(finding_);
}

void ListFileAhead::finish() {
  if (!searching_) return;
  pool_.finish_task(finding_);
  searching_ = false;
}

// A search that ran out of memory is left to the listing's thread, which
// finds the list file again as a run without it would.
bool ListFileAhead::take(std::string_view stored_path, FoundPath& found, Result& result) {
  if (!expecting_ || stored_path != expected_.path) return false;
  finish();
  expecting_ = false;
  if (expected_.out_of_memory) {
    expected_.found = FoundPath();
    return false;
  }
  found = std::move(expected_.found);
  result = {expected_.search};
  return true;
}

// Once an area's names were needed (a listed name was missing as
// spelled), the next areas' directories are scanned here too, ahead of
// their look-ups: else every worker that misses a name of a new area
// waits for one thread's scan of it. Not where the workers have ended and
// the listing's thread finds the list file itself.
void ListFileAhead::find_expected(void* expected, std::size_t) {
  Expected& list = *static_cast<Expected*>(expected);
  try {
    list.search = find_board_path(list.path, list.found, *list.scans);
  } catch (const std::bad_alloc&) {
    list.out_of_memory = true;
    return;
  }
  if (list.search == Search::found && list.scan_ahead && on_worker_thread()) {
    scan_ahead(*list.scans, list.found.directory.fd());
  }
}

// The scan is kept for the area only when whole; one that fails, or does
// not fit in memory, is left to the look-ups, which meet it as before.
// So is a large directory: its names would be held beside those of the
// area being listed and of the area before, still being looked up.
void ListFileAhead::scan_ahead(ScannedDirectories& scans, int directory_fd) {
  constexpr std::size_t kMostNamesAhead = 16384;  // about half a MiB
  try {
    scans.scan_ahead(directory_fd, kMostNamesAhead);
  } catch (const std::bad_alloc&) {
    scans.forget();
  }
}

}  // namespace host::posix
