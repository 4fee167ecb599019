/*
 * Lays out the listing around the entry lines: a header with the board name, a banner and a
 * summary for each area, and the grand totals last. Areas arrive from the walk as blocks, and
 * flags on a block tell whether it opens or ends its area. One Tallies lasts the whole walk, fed
 * by the entry lines and read by the summaries.
 */
#include "listing/frame.h"

#include <charconv>
#include <memory>
#include <string_view>

#include "board/layout.h"
#include "board/records.h"
#include "failure/messages.h"
#include "listing/area_walk.h"
#include "listing/entries.h"
#include "listing/opened_or_fail.h"
#include "listing/tallies.h"

namespace listing {

namespace {

constexpr int kWidth = 72;
constexpr int kHalf = 36;
constexpr int kHeaderCentre = 25;
constexpr int kAreaNameCentre = 36;
constexpr std::string_view kClosingLine =
    "               This file list created with DORVANEX v1.2";

// Writes only the padding; the caller puts the text next. A 10-byte area name gets 36 - 5 = 31
// spaces, and one of 72 bytes or more gets none.
void centre(ListingStream& out, int centre_column, std::string_view text) {
  out.spaces(centre_column - static_cast<int>(text.size() / 2));
}

// A label followed by a number, as one summary half.
struct Half {
  // Holds the longest label used here, 13 bytes, and the 20 characters a 64-bit number can take;
  // the label's copy is not checked.
  char text[48];
  int length;
  Half(std::string_view label, std::int64_t value) {
    label.copy(text, label.size());
    auto result = std::to_chars(text + label.size(), text + sizeof text, value);
    length = static_cast<int>(result.ptr - text);
  }
  std::string_view view() const { return {text, static_cast<std::size_t>(length)}; }
};

// "%-36s%36s\n": the left half padded to 36 columns, the right half
// right-aligned in 36; a longer half is written whole.
void summary_line(ListingStream& out, const Half& left, const Half& right) {
  out.put(left.view());
  out.spaces(kHalf - left.length);
  out.spaces(kHalf - right.length);
  out.put(right.view());
  out.put('\n');
}

void write_banner(ListingStream& out, std::string_view area_name) {
  out.line('-', kWidth);
  out.put('\n');
  centre(out, kAreaNameCentre, area_name);
  out.put(area_name);
  out.put('\n');
  out.line('-', kWidth);
  out.put('\n');
}

void write_summary(ListingStream& out, Tallies& tallies) {
  out.put('\n');
  summary_line(out, Half("Files: ", tallies.area_files), Half("Bytes: ", tallies.area_bytes));
  // Cleared only once the line is written; the totals run on.
  tallies.start_area();
}

void write_closing(ListingStream& out, const Tallies& tallies) {
  out.put('\n');
  out.line('-', kWidth);
  out.put('\n');
  summary_line(out, Half("Total files: ", tallies.total_files),
               Half("Total bytes: ", tallies.total_bytes));
  out.line('-', kWidth);
  out.put('\n');
  out.put(kClosingLine);
}

}  // namespace

void write_header(host::BoardSource& disk, ListingStream& out) {
  std::unique_ptr<host::BoardFile> config =
      opened_or_fail(disk.open_board_file(board::kConfigFileName),
                     failure::Message::NotInHomeDirectory, board::kConfigFileName, out);
  std::string name = board::read_board_name(*config);
  config.reset();
  out.put('\n');
  centre(out, kHeaderCentre, name);
  out.put("Program listing for ");
  out.put(name);
  out.put(".\n\n");
}

void write_areas_and_close(host::BoardSource& disk, int user_privilege, ListingStream& out) {
  std::unique_ptr<host::BoardFile> area_file =
      opened_or_fail(disk.open_board_file(board::kAreaFileName), failure::Message::AreaFileNotFound,
                     board::kAreaFileName, out);

  Tallies tallies;
  {
    // The reader uses the open area file, so this scope ends it and the walk before the file is
    // closed.
    board::RecordReader areas(*area_file, board::kAreaRecordSize, board::kAreaFileName);
    AreaWalk walk(disk, areas, user_privilege, out);
    while (const AreaWalk::Block* block = walk.next()) {
      const board::AreaRecord& area = walk.area_of(*block);
      if (block->area_start) write_banner(out, area.name);
      write_entry_lines(block->entries, area.path, out, tallies);
      // Thrown after the block's entries are written, so those read before the failure reach the
      // listing; no summary or totals follow.
      if (block->failure) throw *block->failure;
      if (block->area_end) write_summary(out, tallies);
    }
  }
  write_closing(out, tallies);
  area_file.reset();
  out.close();
}

}  // namespace listing
