// The listing file on a POSIX host. A listing that replaces a regular file
// is written to a new file beside it and renamed over it when the run
// ends, so that a reader of the outfile sees the old listing or the new
// one, never part of one; anything else is written in place.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "host/disk.h"

namespace host::posix {

// What the listing's file finally is: `made` is filled in when `file` is set.
struct CreatedListing {
  std::unique_ptr<OutputFile> file;
  struct stat made;
};

// Creates the listing for the outfile `name`: the new file beside it, or
// the file itself where that cannot be (no regular file, other hard links,
// a directory the run may not write). Null when neither can be made, and
// also when another run is writing a listing of the same name.
CreatedListing create_listing_file(std::string_view name);

// The name a new listing will take, held by an empty file while the board
// is checked against it: the outfile's final name, at the end of any
// symbolic links. Released, the file goes again.
class ReservedListingName {
 public:
  ReservedListingName() = default;
  ~ReservedListingName() { release(); }
  ReservedListingName(const ReservedListingName&) = delete;
  ReservedListingName& operator=(const ReservedListingName&) = delete;

  // False when no file can be created under that name.
  bool reserve(std::string_view name);
  void release();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace host::posix
