// Looking one entry up in an area directory of a POSIX host, on any
// thread: by its name as listed, then ignoring case.
#pragma once

#include <string_view>

#include "host/disk.h"
#include "host/look_up_pool.h"
#include "host/posix/area_directory.h"

namespace host::posix {

// One entry's look-up, on whichever thread: the name as listed, and only
// when that is not there, the area's names ignoring case, scanned the first
// time an entry of the area is missed. The date is left to the caller.
Answer look_up_in(AreaDirectory& area, std::string_view name, FileFacts& facts, FileStamps& stamps);

// The date shown for a file: its creation stamp where the file system keeps
// one, else its modification stamp; 01-01-80 when neither converts.
LocalDate date_of(const FileStamps& stamps);

// How the look-up pool answers names on this host.
LookUpHost pool_look_ups();

}  // namespace host::posix
