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

// Checks every path of the block against `output`: each path's
// directories are found here, with the scans kept for resolving paths;
// the last components, each of which may need a scan of an area
// directory, are found side by side on the pool. A path that is missing
// under the first base it is searched under, or could not be told
// (perhaps for want of descriptors while the block's directories were
// open at once), is marked in `again`, for the caller to resolve once more
// the whole way on its own. Throws std::bad_alloc where a search ran out.
void check_side_by_side(const struct stat& output, SameFileBlock& block, ScannedDirectories& scans,
                        LookUpPool& pool, std::bitset<SameFileBlock::kCapacity>& again);

}  // namespace host::posix
