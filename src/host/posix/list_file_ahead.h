// Finding the list file the listing will open next, on a worker of the
// look-up pool, while the listing goes on: finding one may scan
// directories (on a board copied from a DOS disk, every area's), which
// would hold the listing up. And reading the names of the area directory
// just opened, on another worker, ahead of the look-ups that need them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "host/look_up_pool.h"
#include "host/posix/area_directory.h"
#include "host/posix/board_paths.h"

namespace host::posix {

class ListFileAhead {
 public:
  // `scans` are the run's scans kept for resolving paths: they serve one
  // thread at a time, so the search ahead is done with (finish) before
  // any other path is resolved.
  // `findings` are the check's, which the search goes by (find_list_file).
  ListFileAhead(LookUpPool& pool, ScannedDirectories& scans, const CheckFindings& findings);

  // Starts finding `stored_path`.
  void expect(std::string_view stored_path);

  // Starts reading the names of an area directory just opened, ahead of
  // its look-ups (AreaDirectory::scan_ahead): apart from finding the next
  // list file, which the listing waits for, while this scan is left to
  // the look-ups that need it.
  void scan_ahead(std::shared_ptr<AreaDirectory> area);

  // Waits for the search and the scans under way; what the search found is
  // kept for take().
  void finish();

  // Once the search has ended, without waiting for it: what it found, the
  // first time it is asked, for its directory to be made the next area's
  // early (hold_area). Null while the search goes on, when it found
  // nothing, and after the first time.
  FoundPath* found_early();

  // The next area's directory, made of what found_early gave, and whether
  // its scan was started; take() hands both over with the name of the
  // list file.
  void hold_area(std::shared_ptr<AreaDirectory> area, bool scanning) {
    area_ = std::move(area);
    area_scanning_ = scanning;
  }

  // What the search found, when `stored_path` is the path expected: then
  // the search is finished and `found` is moved out, with the area held
  // for it, if any (whose directory `found` then no longer holds). False
  // otherwise, and for a search that ran out of memory. Scans under way go
  // on.
  struct Result {
    Search search = Search::missing;  // out_of_descriptors where none was left
    std::shared_ptr<AreaDirectory> area;
    bool area_scanning = false;
  };
  bool take(std::string_view stored_path, FoundPath& found, Result& result);

 private:
  // The list file expected next, found in the background.
  struct Expected {
    std::string path;
    FoundPath found;
    Search search = Search::missing;
    bool out_of_memory = false;
    std::atomic<bool> ended{false};  // set last by the search
    ScannedDirectories* scans = nullptr;
    const CheckFindings* findings = nullptr;
  };
  static void find_expected(void* expected, std::size_t piece);
  void finish_search();

  // The areas of the last two scans started: the one before goes on while
  // the next is started, so that neither waits for the other.
  static constexpr std::size_t kScans = 2;
  void finish_scan(std::shared_ptr<AreaDirectory>& area);

  LookUpPool& pool_;
  Expected expected_;
  LookUpPool::Task finding_{find_expected, &expected_};
  bool expecting_ = false;               // a list file was expected and is not yet taken
  bool searching_ = false;               // its search may still be under way
  std::shared_ptr<AreaDirectory> area_;  // the expected list file's, made early
  bool area_scanning_ = false;
  std::shared_ptr<AreaDirectory> scanning_[kScans];
  std::size_t next_scan_ = 0;
};

}  // namespace host::posix
