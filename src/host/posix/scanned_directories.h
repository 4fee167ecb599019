// The names of the directories scanned last, kept for the next search.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "host/posix/entry_index.h"

namespace host::posix {

// The names of the few directories scanned last, reused while a directory
// is unchanged; a run's Disk keeps them, for the one thread at a time that
// resolves paths: resolving the areas' paths meets the same parent
// directories again and again, and a list file's directory is scanned
// again for its entries. A directory's change time moves with every name
// added, removed or renamed in it.
class ScannedDirectories {
 public:
  // The directory's names; valid until the next call or forget(). A scan
  // that failed is not kept.
  const EntryIndex& names_of(int directory_fd);
  // Scans the directory and keeps its names for a later take(), unless
  // they are kept already; not when reading them fails, or when there are
  // more than `most_names`.
  void scan_ahead(int directory_fd, std::size_t most_names);
  // Drops every scan, as after the program changed a directory itself.
  void forget();
  // Drops the scans made ahead that no search has used yet: a run without
  // workers would not hold them.
  void forget_scans_ahead();
  // Moves a kept scan of the directory, while it is unchanged, into
  // `names`; false when none is kept.
  bool take(int directory_fd, EntryIndex& names);

 private:
  struct Kept {
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec changed = {};
    std::uint64_t last_used = 0;  // 0: the slot holds no scan
    bool ahead = false;           // made by scan_ahead, not yet used
    EntryIndex index;
  };
  Kept* kept_scan_of(const struct stat& st);
  Kept& scan_and_keep(int directory_fd, const struct stat& st, std::size_t most_names);

  Kept kept_[4];
  std::uint64_t uses_ = 0;
  EntryIndex unknown_;  // for a directory that cannot be examined
};

}  // namespace host::posix
