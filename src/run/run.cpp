#include "run/run.h"

#include <climits>
#include <new>
#include <optional>
#include <string>

#include "failure/messages.h"
#include "listing/frame.h"
#include "listing/listing_stream.h"
#include "run/outfile_check.h"

namespace run {

using failure::fail;
using failure::Failure;
using failure::Message;

namespace {

bool is_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::unique_ptr<host::OutputFile> created_listing(host::ListingMaker& maker,
                                                  const std::string& output_name) {
  std::unique_ptr<host::OutputFile> file = maker.create_listing(output_name);
  if (!file) fail(Message::CannotCreate, output_name);
  return file;
}

}  // namespace

int parse_privilege(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_white_space(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long long value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (text[at] - '0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int run_program(int argc, const char* const argv[], host::Disk& disk, std::FILE* messages) {
  std::optional<listing::ListingStream> out;
  bool listing_is_new = false;
  Failure reported{Message::Usage, {}};
  try {
    if (argc < 3) fail(Message::Usage);
    std::string output_name = argv[1];
    int user_privilege = parse_privilege(argv[2]);
    // No file has an empty name: nothing is made, and no board file read.
    if (output_name.empty()) fail(Message::CannotCreate, output_name);

    listing_is_new = !disk.output_exists(output_name);
    if (outfile_is_board_file(disk, disk, output_name, listing_is_new)) {
      fail(Message::ListingIsBoardFile, output_name);
    }
    out.emplace(created_listing(disk, output_name), output_name);

    listing::write_header(disk, *out);
    listing::write_areas_and_close(disk, user_privilege, *out);
    // A listing that had no room beside the outfile was only counted: now
    // that the run is complete and it is known to fit, it is written over
    // the outfile, from a second walk over the board.
    if (out->take_second_walk()) {
      listing::write_header(disk, *out);
      listing::write_areas_and_close(disk, user_privilege, *out);
    }
    return 0;
  } catch (const Failure& failure) {
    reported = failure;
  } catch (const std::bad_alloc&) {
    reported = {Message::OutOfMemory, {}};
  }
  // A new listing that turned out to be a board file goes, so that no
  // later run reads it as one. Any other failure leaves an outfile that
  // the listing was to replace as it was, and else the lines written
  // before the failure under the outfile's name.
  if (out && reported.message == Message::ListingIsBoardFile && listing_is_new) {
    out->remove();
  } else if (out) {
    try {
      out->close_failed_run();
    } catch (const Failure& write_failure) {
      reported = write_failure;
    }
  }
  print_message(messages, reported);
  return 1;
}

}  // namespace run
