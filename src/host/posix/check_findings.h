// What the check before an outfile is overwritten found of the list files
// it had to search for, handed on to the listing's walk: a list file
// spelled otherwise on disk (a board copied from a DOS disk) is found by
// reading its whole directory, which the walk would otherwise read again,
// one area after the other, while the listing waits for it.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace host::posix {

// The spelling on disk of a list file the check found only by reading its
// directory, and whether that directory held no name with an ASCII capital
// letter: then every name matched ignoring case is found in lower case,
// in its only spelling, without reading the directory again.
struct CheckFinding {
  std::string name;
  bool names_folded = false;
};

// The directory as the check read it: a finding is good only while the
// directory is unchanged, its change time where it was. One changed so
// recently that another change could still leave that time where it is
// (file systems stamp changes with a clock of a few milliseconds) is not
// kept.
struct ReadDirectory {
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec changed = {};
  struct timespec read_at = {};  // the real-time clock just before it was read
};

// Whether `directory_fd` may be read for a finding, with what to tell its
// later state by; false where it cannot be examined.
bool about_to_read(int directory_fd, ReadDirectory& directory);

class CheckFindings {
 public:
  // At most this many findings are kept, some hundred KiB: the areas after
  // them are found again as without the check.
  static constexpr std::size_t kMostFindings = 4096;

  // Keeps the finding for the list file `stored_name` in the directory;
  // on any thread, while the check runs.
  void add(const ReadDirectory& directory, std::string_view stored_name, CheckFinding finding);
  // The finding for `stored_name` in the directory, while the directory is
  // as the check read it; null otherwise. Only once the check is over.
  const CheckFinding* find(int directory_fd, std::string_view stored_name) const;

 private:
  struct Kept {
    struct timespec changed;
    CheckFinding finding;
  };
  // By the stored name folded to lower case, with the directory's device
  // and inode.
  static std::string key_of(dev_t device, ino_t inode, std::string_view stored_name);
  std::mutex adding_;
  std::unordered_map<std::string, Kept> findings_;
};

}  // namespace host::posix
