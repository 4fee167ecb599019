// Board files of a POSIX host: opening the file found for a stored path,
// only when it is a regular file, and never the listing.
#pragma once

#include <sys/stat.h>

#include "host/disk.h"
#include "host/posix/board_paths.h"

namespace host::posix {

// The identity of a file: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};

// Whether `st` is the file of `identity`.
bool is_same_as(const FileIdentity& identity, const struct stat& st);

// Opens the found file for reading: a regular file after following links,
// and never the listing. The opening is non-blocking, so that a FIFO or
// device is only looked at, never waited for; reads then block as usual.
OpenedFile open_found(const FoundPath& found, const FileIdentity& listing);

// The same, for the file `name` in the open directory `directory_fd`.
OpenedFile open_found_in(int directory_fd, const std::string& name, const FileIdentity& listing);

// Why a board file whose search ended so was not opened.
OpenFailure open_failure(Search search);

}  // namespace host::posix
