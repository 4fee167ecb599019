/*
 * Turns the result of opening a board file into the file itself, or into the failure message that
 * fits the reason.
 */
#include "listing/opened_or_fail.h"

#include <utility>

namespace listing {

std::unique_ptr<host::BoardFile> opened_or_fail(host::OpenedFile opened, failure::Message not_found,
                                                std::string_view stored_path,
                                                const ListingStream& out) {
  // The failing cases have no break: they rely on failure::fail not returning, so only `none`
  // reaches the return below.
  switch (opened.failure) {
    case host::OpenFailure::none:
      break;
    case host::OpenFailure::cannot_open:
      failure::fail(not_found, stored_path);
    case host::OpenFailure::is_listing:
      failure::fail(failure::Message::ListingIsBoardFile, out.output_name());
    case host::OpenFailure::read_failed:
    case host::OpenFailure::out_of_descriptors:
      failure::fail(failure::Message::CannotRead, stored_path);
  }
  return std::move(opened.file);
}

}  // namespace listing
