// Finding the list file the listing will open next, on a worker of the
// look-up pool, while the listing goes on: finding one may scan
// directories (on a board copied from a DOS disk, every area's), which
// would hold the listing up.
#pragma once

#include <string>
#include <string_view>

#include "host/look_up_pool.h"
#include "host/posix/board_paths.h"

namespace host::posix {

class ListFileAhead {
 public:
  // `scans` are the run's scans kept for resolving paths: they serve one
  // thread at a time, so the search ahead is done with (finish) before
  // any other path is resolved.
  ListFileAhead(LookUpPool& pool, ScannedDirectories& scans);

  // Starts finding `stored_path`. With `scan_ahead`, the directory it is
  // found in is scanned too, ahead of its look-ups.
  void expect(std::string_view stored_path, bool scan_ahead);

  // Waits for a search under way; what it found is kept for take().
  void finish();

  // What the search found, when `stored_path` is the path expected: then
  // the search is finished and `found` is moved out. False otherwise, and
  // for a search that ran out of memory.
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
    bool scan_ahead = false;
    ScannedDirectories* scans = nullptr;
  };
  static void find_expected(void* expected, std::size_t piece);
  static void scan_ahead(ScannedDirectories& scans, int directory_fd);

  LookUpPool& pool_;
  Expected expected_;
  LookUpPool::Task finding_{find_expected, &expected_};
  bool expecting_ = false;  // a list file was expected and is not yet taken
  bool searching_ = false;  // its search may still be under way
};

}  // namespace host::posix
