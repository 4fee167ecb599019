/*
 * Keeps up to four directory scans, matched by device, inode and change time from a fresh fstat,
 * so a directory whose change time moved is read again. Searches and scans ahead fill slots
 * through one routine, which replaces the least recently used. A slot's last_used is both its age
 * and, at zero, the mark that it is empty.
 */
#include "host/posix/scanned_directories.h"

#include <utility>

namespace host::posix {

namespace {

template <typename Kept>
bool holds_scan_of(const Kept& kept, const struct stat& st) {
  return kept.last_used != 0 && kept.device == st.st_dev && kept.inode == st.st_ino &&
         kept.changed.tv_sec == st.st_ctim.tv_sec && kept.changed.tv_nsec == st.st_ctim.tv_nsec;
}

}  // namespace

const EntryIndex& ScannedDirectories::names_of(int directory_fd) {
  struct stat st;
  if (fstat(directory_fd, &st) != 0) {
    // Without a stat there is no key to match later, so this index takes no slot and is rebuilt on
    // each such call.
    unknown_.build(directory_fd);
    return unknown_;
  }
  if (Kept* kept = kept_scan_of(st)) {
    kept->last_used = ++uses_;
    kept->ahead = false;
    return kept->index;
  }
  return scan_and_keep(directory_fd, st, EntryIndex::kAllNames).index;
}

void ScannedDirectories::scan_ahead(int directory_fd, std::size_t most_names) {
  struct stat st;
  if (fstat(directory_fd, &st) != 0 || kept_scan_of(st)) return;
  Kept& slot = scan_and_keep(directory_fd, st, most_names);
  if (slot.last_used == 0) slot.index.clear();
  slot.ahead = slot.last_used != 0;
}

ScannedDirectories::Kept* ScannedDirectories::kept_scan_of(const struct stat& st) {
  for (Kept& kept : kept_) {
    if (holds_scan_of(kept, st)) return &kept;
  }
  return nullptr;
}

// Kept only once whole: not after a read error, nor when the names did
// not fit in memory, nor when they were more than `most_names`.
ScannedDirectories::Kept& ScannedDirectories::scan_and_keep(int directory_fd, const struct stat& st,
                                                            std::size_t most_names) {
  Kept* slot = &kept_[0];
  for (Kept& kept : kept_) {
    // Empty slots count as oldest: with uses 5, 0, 7, 0 the second slot is taken.
    if (kept.last_used < slot->last_used) slot = &kept;
  }
  // Emptied before the build, so an incomplete scan cannot pass under the old directory's key.
  slot->last_used = 0;
  slot->ahead = false;
  slot->index.build(directory_fd, most_names);
  if (!slot->index.whole()) return *slot;
  // The stat predates the scan, so a change time moved meanwhile makes the next match fail.
  slot->device = st.st_dev;
  slot->inode = st.st_ino;
  slot->changed = st.st_ctim;
  slot->last_used = ++uses_;
  return *slot;
}

void ScannedDirectories::forget() {
  for (Kept& kept : kept_) {
    kept.ahead = false;
    kept.last_used = 0;
    kept.index.clear();
  }
}

void ScannedDirectories::forget_scans_ahead() {
  for (Kept& kept : kept_) {
    if (!kept.ahead) continue;
    kept.ahead = false;
    kept.last_used = 0;
    kept.index.clear();
  }
}

bool ScannedDirectories::take(int directory_fd, EntryIndex& names) {
  struct stat st;
  if (fstat(directory_fd, &st) != 0) return false;
  for (Kept& kept : kept_) {
    if (!holds_scan_of(kept, st)) continue;
    names = std::move(kept.index);
    kept.index.clear();
    kept.ahead = false;
    // The names have left the slot, so a second take() finds nothing here.
    kept.last_used = 0;
    return true;
  }
  return false;
}

}  // namespace host::posix
