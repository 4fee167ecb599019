// Finding the list file the listing will open next, on a worker of the
// look-up pool, while the listing goes on: finding one may scan
// directories (on a board copied from a DOS disk, every area's), which
// would hold the listing up. And reading the names of the area directory
// just opened, on another worker, ahead of the look-ups that need them.
#pragma once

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

  // What the search found, when `stored_path` is the path expected: then
  // the search is finished and `found` is moved out. False otherwise, and
  // for a search that ran out of memory. Scans under way go on.
  struct Result {
    Search search = Search::missing;  // out_of_descriptors where none was left
  };
  bool take(std::string_view stored_path, FoundPath& found, Result& result);

 private:
  // The list file expected next, found in the background.
  struct Expected {
    std::string path;
    FoundPath found;
    Search search = Search::missing;
    bool out_of_memory = false;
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
  bool expecting_ = false;  // a list file was expected and is not yet taken
  bool searching_ = false;  // its search may still be under way
  std::shared_ptr<AreaDirectory> scanning_[kScans];
  std::size_t next_scan_ = 0;
};

}  // namespace host::posix
