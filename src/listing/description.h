// The description column of an entry line: the description's words
// wrapped at 40 columns.
#pragma once

#include <string_view>

#include "listing/listing_stream.h"

namespace listing {

// Writes the description as words of " word", at most 40 columns a line,
// continuation lines indented by 32 spaces; ends with the line break.
void write_description(ListingStream& out, std::string_view description);

}  // namespace listing
