#include "run/run.h"

#include <climits>
#include <new>
#include <optional>
#include <string>

#include "board/layout.h"
#include "board/records.h"
#include "listing/frame.h"
#include "listing/listing_stream.h"
#include "run/messages.h"

namespace run {

namespace {

bool is_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// How the overwrite check takes a board that cannot be read far enough to
// tell. For an existing outfile the run stops there, before the outfile is
// touched. A new outfile has nothing to lose: the run goes on and meets
// the same failure where the listing reaches it, keeping what it wrote.
enum class WhenUnsure { stop, go_on };

bool is_board_file(host::OverwriteCheck& disk, std::string_view output_name,
                   std::string_view stored_path, WhenUnsure unsure) {
  host::SameFile same = disk.is_same_file(output_name, stored_path);
  if (same == host::SameFile::cannot_tell && unsure == WhenUnsure::stop) {
    fail(Message::CannotRead, stored_path);
  }
  return same == host::SameFile::yes;
}

// The answers of a block of list paths, taken in the order of the areas:
// the first that is the listing, or cannot be told, decides.
bool any_is_board_file(host::OverwriteCheck& disk, std::string_view output_name,
                       host::SameFileBlock& block, WhenUnsure unsure) {
  disk.check_same_files(output_name, block);
  for (std::size_t i = 0; i < block.count; ++i) {
    if (block.answers[i] == host::SameFile::cannot_tell && unsure == WhenUnsure::stop) {
      fail(Message::CannotRead, block.paths[i]);
    }
    if (block.answers[i] == host::SameFile::yes) return true;
  }
  return false;
}

// Whether `output_name` is one of the board's own files, for any privilege:
// CONFIG.BBS, FILEAREA.BBS or any area's list file, through any link. A
// listing written there would destroy the file, or, where the board has
// none yet, be read as one by every later run. The list paths are checked
// a block at a time, which lets the host find them side by side; a read
// error of FILEAREA.BBS still comes after every area before it.
bool is_any_board_file(host::Disk& disk, std::string_view output_name, WhenUnsure unsure) {
  if (is_board_file(disk, output_name, board::kConfigFileName, unsure)) return true;
  if (is_board_file(disk, output_name, board::kAreaFileName, unsure)) return true;
  host::OpenedFile opened = disk.open_board_file(board::kAreaFileName);
  bool unreadable = opened.failure == host::OpenFailure::read_failed ||
                    opened.failure == host::OpenFailure::out_of_descriptors;
  if (unreadable && unsure == WhenUnsure::stop) {
    fail(Message::CannotRead, board::kAreaFileName);
  }
  if (!opened.file) return false;
  board::RecordReader areas(*opened.file, board::kAreaRecordSize, board::kAreaFileName);
  board::AreaRecord area;
  // Some KiB: kept off the stack, which may be small.
  auto paths = std::make_unique<host::SameFileBlock>();
  host::SameFileBlock& block = *paths;
  while (true) {
    block.count = 0;
    std::optional<Failure> read_error;
    try {
      while (block.count < host::SameFileBlock::kCapacity && board::read_area(areas, area)) {
        block.paths[block.count++] = area.list_path;
      }
    } catch (const Failure& failure) {
      read_error = failure;
    }
    if (any_is_board_file(disk, output_name, block, unsure)) return true;
    if (read_error && unsure == WhenUnsure::stop) throw *read_error;
    if (read_error || block.count < host::SameFileBlock::kCapacity) return false;
  }
}

// A new listing's name is told to the host while the board is checked
// against it, so that it is found, or not, exactly as a board file would
// be were it made (ignoring case, under a rooted path's bases).
bool new_listing_is_board_file(host::Disk& disk, std::string_view output_name) {
  if (!disk.reserve_listing_name(output_name)) fail(Message::CannotCreate, output_name);
  struct Released {
    host::Disk& disk;
    ~Released() { disk.release_listing_name(); }
  } released{disk};
  return is_any_board_file(disk, output_name, WhenUnsure::go_on);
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

    listing_is_new = !disk.output_exists(output_name);
    bool board_file = listing_is_new ? new_listing_is_board_file(disk, output_name)
                                     : is_any_board_file(disk, output_name, WhenUnsure::stop);
    if (board_file) fail(Message::ListingIsBoardFile, output_name);
    std::unique_ptr<host::OutputFile> file = disk.create_listing(output_name);
    if (!file) fail(Message::CannotCreate, output_name);
    out.emplace(std::move(file), output_name);

    listing::write_header(disk, *out);
    listing::write_areas_and_close(disk, user_privilege, *out);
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
