// The listing file on a POSIX host: the file operations through which the
// hosts' policy (host/listing_replacement.h) replaces a regular file, and
// the choice of how each outfile is written.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "host/disk.h"

namespace host::posix {

// The listing's file on this host.
class ListingFile : public OutputFile {
 public:
  // Asks the kernel to start writing to the disk what was written so far,
  // where an fsync is to make the listing safe before it takes the
  // outfile's name, so that the fsync finds less left to wait for. Only a
  // hint, which waits for no write to finish and fails nothing: the fsync
  // alone still tells that the bytes are on the disk. Made from the thread
  // that writes the listing in the background (background_writes.h), after
  // its writes.
  virtual void start_writeback() {}
};

// What the listing's file finally is: `made` is filled in when `file` is set.
struct CreatedListing {
  std::unique_ptr<ListingFile> file;
  struct stat made;
};

// What the outfile was when it was checked against the board's files.
struct CheckedOutfile {
  bool known = false;  // no check was made: nothing to compare
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// Creates the listing for the outfile `name`: the new file beside it, or
// the file itself where that cannot be (other hard links, another owner,
// attributes of its own, a directory the run may not write), which is
// then counted and written over only once the run is complete; anything
// that is no regular file is written as it is. Null when none can be
// made, when this user may not write the outfile, when another run is
// writing a listing of the same name, and when the outfile is no longer
// what was `checked` (a link planted meanwhile, say).
CreatedListing create_listing_file(std::string_view name, const CheckedOutfile& checked);

// The name a listing finally takes: where `name` is a symbolic link, the
// file it leads to, followed link by link as the kernel would, also where
// the last one dangles. False for links that loop, that the kernel would
// not follow, or that cannot be read.
bool final_name(std::string_view name, std::string& path);

}  // namespace host::posix
