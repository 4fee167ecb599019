#include "host/posix/list_file_ahead.h"

#include <new>
#include <utility>

#include "host/posix/entry_index.h"
#include "host/posix/scanned_directories.h"

namespace host::posix {

ListFileAhead::ListFileAhead(LookUpPool& pool, ScannedDirectories& scans,
                             const CheckFindings& findings)
    : pool_(pool) {
  expected_.scans = &scans;
  expected_.findings = &findings;
}

void ListFileAhead::expect(std::string_view stored_path) {
  finish_search();
  expected_.path.assign(stored_path);
  expected_.found = FoundPath();
  expected_.search = Search::missing;
  expected_.out_of_memory = false;
  expected_.ended.store(false, std::memory_order_relaxed);
  area_ = nullptr;
  expecting_ = true;
  searching_ = true;
  pool_.start_task(finding_);
}

// The scan two areas back is long done by now: it had the listing's time
// on an area to itself.
void ListFileAhead::scan_ahead(std::shared_ptr<AreaDirectory> area) {
  std::shared_ptr<AreaDirectory>& slot = scanning_[next_scan_];
  next_scan_ = (next_scan_ + 1) % kScans;
  finish_scan(slot);
  slot = std::move(area);
  pool_.start_task(slot->scan_task());
}

void ListFileAhead::finish() {
  finish_search();
  for (std::shared_ptr<AreaDirectory>& area : scanning_) finish_scan(area);
}

FoundPath* ListFileAhead::found_early() {
  if (!searching_ || !expected_.ended.load(std::memory_order_acquire)) return nullptr;
  finish_search();
  if (expected_.out_of_memory || expected_.search != Search::found) return nullptr;
  return &expected_.found;
}

void ListFileAhead::finish_search() {
  if (!searching_) return;
  pool_.finish_task(finding_);
  searching_ = false;
}

// The area goes with its scan: it is held no longer than its blocks hold
// it, give or take an area.
void ListFileAhead::finish_scan(std::shared_ptr<AreaDirectory>& area) {
  if (!area) return;
  pool_.finish_task(area->scan_task());
  area = nullptr;
}

// A search that ran out of memory is left to the listing's thread, which
// finds the list file again as a run without it would.
bool ListFileAhead::take(std::string_view stored_path, FoundPath& found, Result& result) {
  if (!expecting_ || stored_path != expected_.path) return false;
  finish_search();
  expecting_ = false;
  if (expected_.out_of_memory) {
    expected_.found = FoundPath();
    return false;
  }
  found = std::move(expected_.found);
  result = {expected_.search, std::move(area_), area_scanning_};
  return true;
}

void ListFileAhead::find_expected(void* expected, std::size_t) {
  Expected& list = *static_cast<Expected*>(expected);
  try {
    list.search = find_list_file(list.path, list.found, *list.scans, *list.findings);
  } catch (const std::bad_alloc&) {
    list.out_of_memory = true;
  }
  list.ended.store(true, std::memory_order_release);
}

}  // namespace host::posix
