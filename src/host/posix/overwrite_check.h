// The check before an existing outfile is truncated, on a POSIX host:
// whether it is, through any link, a file the board stores.
#pragma once

#include <sys/stat.h>

#include <bitset>
#include <string>

#include "host/disk.h"
#include "host/look_up_pool.h"
#include "host/posix/board_paths.h"

namespace host::posix {

// Whether the board file found as `name` in the directory is, through any
// link, the file `output`.
SameFile compare_found(const struct stat& output, int directory_fd, const std::string& name);

// Checks every path of the block against `output`, or, with `new_file`,
// against a listing not made yet: each path's directories are found here,
// with the scans kept for resolving paths, under one base after the other
// until they are there; the last components, each of which may need a
// scan of an area directory, are found side by side on the pool. A path
// that still needs it is marked in `again`, for the caller to resolve once
// more the whole way on its own: one whose last component is missing under
// that base but may be found under a further one, one that could not be
// told (perhaps for want of descriptors while the block's directories were
// open at once), and, for a new listing, one whose directory is the
// listing's. Throws std::bad_alloc where a search ran out. A list file
// found only by reading its directory, and not the outfile, is kept in
// `findings` for the walk.
void check_side_by_side(const struct stat* output, const NewFile* new_file, SameFileBlock& block,
                        ScannedDirectories& scans, LookUpPool& pool,
                        std::bitset<SameFileBlock::kCapacity>& again, CheckFindings& findings);

}  // namespace host::posix
