// The listing's frame: the centred header, each admitted area's banner and
// summary, and the closing block with the grand totals.
#pragma once

#include "host/disk.h"
#include "listing/listing_stream.h"

namespace listing {

// Reads the board name from CONFIG.BBS and writes the header.
void write_header(host::BoardSource& disk, ListingStream& out);

// Walks FILEAREA.BBS, writes every area the user privilege admits with its
// entries, then the totals and the closing line, and closes the listing.
void write_areas_and_close(host::BoardSource& disk, int user_privilege, ListingStream& out);

}  // namespace listing
