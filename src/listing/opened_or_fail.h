// A board file that the listing needs, or the run stops with the message
// for why it could not be opened.
#pragma once

#include <memory>
#include <string_view>

#include "failure/messages.h"
#include "host/disk.h"
#include "listing/listing_stream.h"

namespace listing {

// The opened board file, or the run stops: with `not_found` for a file that
// cannot be opened, "Unable to creat" for one that is the listing itself
// (the run never reads back what it writes), "Unable to read" for a path
// whose directories could not be read.
std::unique_ptr<host::BoardFile> opened_or_fail(host::OpenedFile opened, failure::Message not_found,
                                                std::string_view stored_path,
                                                const ListingStream& out);

}  // namespace listing
