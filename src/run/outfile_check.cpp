#include "run/outfile_check.h"

#include <memory>
#include <optional>

#include "board/layout.h"
#include "board/records.h"
#include "failure/messages.h"

namespace run {

namespace {

// How the overwrite check takes a board that cannot be read far enough to
// tell. For an existing outfile the run stops there, before the outfile is
// touched. A new outfile has nothing to lose: the run goes on and meets
// the same failure where the listing reaches it, keeping what it wrote.
enum class WhenUnsure { stop, go_on };

bool is_board_file(host::OverwriteCheck& disk, std::string_view output_name,
                   std::string_view stored_path, WhenUnsure unsure) {
  host::SameFile same = disk.is_same_file(output_name, stored_path);
  if (same == host::SameFile::cannot_tell && unsure == WhenUnsure::stop) {
    failure::fail(failure::Message::CannotRead, stored_path);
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
      failure::fail(failure::Message::CannotRead, block.paths[i]);
    }
    if (block.answers[i] == host::SameFile::yes) return true;
  }
  return false;
}

// The list paths are checked a block at a time, which lets the host find them side by side; a read
// error of FILEAREA.BBS still comes after every area before it.
bool is_any_board_file(host::OverwriteCheck& check, host::BoardSource& board,
                       std::string_view output_name, WhenUnsure unsure) {
  if (is_board_file(check, output_name, board::kConfigFileName, unsure)) return true;
  if (is_board_file(check, output_name, board::kAreaFileName, unsure)) return true;
  host::OpenedFile opened = board.open_board_file(board::kAreaFileName);
  bool unreadable = opened.failure == host::OpenFailure::read_failed ||
                    opened.failure == host::OpenFailure::out_of_descriptors;
  if (unreadable && unsure == WhenUnsure::stop) {
    failure::fail(failure::Message::CannotRead, board::kAreaFileName);
  }
  if (!opened.file) return false;
  board::RecordReader areas(*opened.file, board::kAreaRecordSize, board::kAreaFileName);
  board::AreaRecord area;
  // Some KiB: kept off the stack, which may be small.
  auto paths = std::make_unique<host::SameFileBlock>();
  host::SameFileBlock& block = *paths;
  while (true) {
    block.count = 0;
    std::optional<failure::Failure> read_error;
    try {
      while (block.count < host::SameFileBlock::kCapacity && board::read_area(areas, area)) {
        block.paths[block.count++] = area.list_path;
      }
    } catch (const failure::Failure& failure) {
      read_error = failure;
    }
    if (any_is_board_file(check, output_name, block, unsure)) return true;
    if (read_error && unsure == WhenUnsure::stop) throw *read_error;
    if (read_error || block.count < host::SameFileBlock::kCapacity) return false;
  }
}

// A new listing's name is told to the host while the board is checked
// against it, so that it is found, or not, exactly as a board file would
// be were it made (ignoring case, under a rooted path's bases).
bool new_listing_is_board_file(host::OverwriteCheck& check, host::BoardSource& board,
                               std::string_view output_name) {
  if (!check.reserve_listing_name(output_name)) {
    failure::fail(failure::Message::CannotCreate, output_name);
  }
  struct Released {
    host::OverwriteCheck& check;
    ~Released() { check.release_listing_name(); }
  } released{check};
  return is_any_board_file(check, board, output_name, WhenUnsure::go_on);
}

}  // namespace

bool outfile_is_board_file(host::OverwriteCheck& check, host::BoardSource& board,
                           std::string_view output_name, bool listing_is_new) {
  if (listing_is_new) return new_listing_is_board_file(check, board, output_name);
  return is_any_board_file(check, board, output_name, WhenUnsure::stop);
}

}  // namespace run
