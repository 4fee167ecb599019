// The entry lines of one area: name, date and size (or the offline
// marker), and the description wrapped into its column.
#pragma once

#include <string_view>

#include "board/records.h"
#include "host/disk.h"
#include "listing/listing_stream.h"
#include "listing/tallies.h"

namespace listing {

// Writes a line for every entry of the open list file that the user
// privilege admits, counting each file found in the area directory.
// `area_path` names the area directory in a message when it cannot be read.
void write_entries(board::RecordReader& list, std::string_view area_path, int user_privilege,
                   host::Disk& disk, ListingStream& out, Tallies& tallies);

// Writes the description as words of " word", at most 40 columns a line,
// continuation lines indented by 32 spaces; ends with the line break.
void write_description(ListingStream& out, std::string_view description);

// False for a name that would reach outside the area directory or name the
// directory itself; such an entry is never looked up.
bool is_plain_file_name(std::string_view name);

}  // namespace listing
