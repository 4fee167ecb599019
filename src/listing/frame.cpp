#include "listing/frame.h"

#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include "board/layout.h"
#include "board/records.h"
#include "listing/entries.h"
#include "listing/tallies.h"
#include "run/messages.h"

namespace listing {

namespace {

constexpr int kWidth = 72;
constexpr int kHalf = 36;
constexpr int kHeaderCentre = 25;
constexpr int kAreaNameCentre = 36;
constexpr std::string_view kClosingLine =
    "               This file list created with DORVANEX v1.2";

void centre(ListingStream& out, int centre_column, std::string_view text) {
  out.spaces(centre_column - static_cast<int>(text.size() / 2));
}

// A label followed by a number, as one summary half.
struct Half {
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

// The opened board file, or the run stops: with `not_found` for a file that
// cannot be opened, "Unable to creat" for one that is the listing itself
// (the run never reads back what it writes), "Unable to read" for a path
// whose directories could not be read.
std::unique_ptr<host::BoardFile> opened_or_fail(host::OpenedFile opened, run::Message not_found,
                                                std::string_view stored_path,
                                                const ListingStream& out) {
  switch (opened.failure) {
    case host::OpenFailure::none:
      break;
    case host::OpenFailure::cannot_open:
      run::fail(not_found, stored_path);
    case host::OpenFailure::is_listing:
      run::fail(run::Message::CannotCreate, out.output_name());
    case host::OpenFailure::read_failed:
      run::fail(run::Message::CannotRead, stored_path);
  }
  return std::move(opened.file);
}

void write_summary(ListingStream& out, Tallies& tallies) {
  out.put('\n');
  summary_line(out, Half("Files: ", tallies.area_files), Half("Bytes: ", tallies.area_bytes));
  tallies.start_area();
}

// The admitted areas' entries are read ahead of the lines being written, a
// block at a time, so that the host can look the names of the next blocks
// up while the lines of one are written; near the end of one area that
// includes the first blocks of the next. Each block holds entries of one
// area; the first block of an area brings its banner, the last its
// summary. An area whose list file cannot be opened ends the reading, and
// its block brings the failure when the listing reaches it, after every
// area before it is written in full, as in a plain walk. So does every
// other failure met while reading ahead (a board file that cannot be read,
// a list file that is the listing): the listing meets it where a plain walk
// would have, after the lines read before it. Nothing else
// changes for reading ahead: the same list files are opened and read in
// the same order, each closed before the next is opened; the host is only
// told the next one early, to find it on disk meanwhile.
class AreaWalk {
 public:
  AreaWalk(host::Disk& disk, board::RecordReader& areas, int user_privilege,
           const ListingStream& out)
      : disk_(disk),
        areas_(areas),
        user_privilege_(user_privilege),
        out_(out),
        blocks_(new Block[kBlocks]) {}
  // The host may still be answering blocks when a failure ends the walk.
  ~AreaWalk() {
    while (started_ > 0) finish_oldest();
  }
  AreaWalk(const AreaWalk&) = delete;
  AreaWalk& operator=(const AreaWalk&) = delete;

  void write(ListingStream& out, Tallies& tallies) {
    fill_ring();
    while (started_ > 0) {
      Block& block = finish_oldest();
      const board::AreaRecord& area = areas_read_ahead_[block.area % kAreaSlots];
      if (block.area_start) write_banner(out, area.name);
      write_entry_lines(block.entries, area.path, out, tallies);
      if (block.failure) throw *block.failure;
      if (block.area_end) write_summary(out, tallies);
      fill_ring();
    }
  }

 private:
  static constexpr std::size_t kBlocks = host::kLookUpBlocksInFlight;
  // Each block in flight keeps its area directory, with its names where
  // they were read: the blocks in flight span at most this many areas, so
  // that the names of no more areas are held at once however small the
  // areas are.
  static constexpr std::size_t kAreasInFlight = 4;
  static constexpr std::size_t kAreaSlots = kAreasInFlight + 1;

  struct Block {
    EntryBlock entries;
    std::size_t area =
        0;  // its number among the areas opened; its slot in areas_read_ahead_ modulo kAreaSlots
    bool area_start = false;
    bool area_end = false;
    std::optional<run::Failure> failure;  // met after the block's entries
  };

  // Starts blocks into the ring's free slots, those after the newest
  // started block, while there is something to read and the blocks in
  // flight may take another area where the next block begins one.
  void fill_ring() {
    while (started_ < kBlocks && may_take_another_block() &&
           start_next(blocks_[(first_ + started_) % kBlocks])) {
    }
  }

  bool may_take_another_block() const {
    if (list_ || started_ == 0) return true;
    return areas_opened_ - blocks_[first_].area < kAreasInFlight;
  }

  // Reads the next block into the ring's free slot `block` and starts its
  // look-ups; false when nothing is left to read.
  bool start_next(Block& block) {
    if (!read_next(block)) return false;
    disk_.start_look_ups(block.entries.look_ups);
    ++started_;
    if (block.area_end && list_) close_list();
    return true;
  }

  Block& finish_oldest() {
    Block& block = blocks_[first_];
    disk_.finish_look_ups(block.entries.look_ups);
    first_ = (first_ + 1) % kBlocks;
    --started_;
    return block;
  }

  // A failure ends the reading: it is kept in the block, after the entries
  // read before it.
  bool read_next(Block& block) {
    if (finished_reading_) return false;
    block.failure.reset();
    block.entries.count = 0;
    block.entries.look_ups.count = 0;
    block.area_start = !list_;
    block.area_end = false;
    try {
      if (!list_ && !open_next_area()) return false;
      block.area = areas_opened_ - 1;
      block.area_end = read_admitted_entries(*entries_, user_privilege_, block.entries);
    } catch (const run::Failure& failure) {
      // Met before a list file was open, the failure has no area to show.
      if (!list_) block.area_start = false;
      block.failure = failure;
      finished_reading_ = true;
    }
    return true;
  }

  // Once its last block is started: the look-ups keep the area directory.
  void close_list() {
    entries_.reset();
    list_.reset();
    disk_.close_area();
  }

  // Opens the list file of the next area the user privilege admits; false
  // when no area is left. The area after it is read at once, so that the
  // host can find its list file while this one is read.
  bool open_next_area() {
    board::AreaRecord& area = areas_read_ahead_[areas_opened_ % kAreaSlots];
    if (!has_next_area_) {
      if (next_area_failure_) throw *next_area_failure_;
      if (!read_admitted_area(area)) {
        finished_reading_ = true;
        return false;
      }
    } else {
      std::swap(area, next_area_);
      has_next_area_ = false;
    }
    ++areas_opened_;
    list_ = opened_or_fail(disk_.open_list_file(area.list_path), run::Message::ListFileNotFound,
                           area.list_path, out_);
    entries_.emplace(*list_, board::kEntryRecordSize, area.list_path);
    // The area file's next record belongs after this area: a failure to
    // read it waits until this area is read.
    try {
      has_next_area_ = read_admitted_area(next_area_);
    } catch (const run::Failure& failure) {
      next_area_failure_ = failure;
    }
    if (has_next_area_) disk_.expect_list_file(next_area_.list_path);
    return true;
  }

  bool read_admitted_area(board::AreaRecord& area) {
    do {
      if (!board::read_area(areas_, area)) return false;
    } while (area.privilege > user_privilege_);
    return true;
  }

  host::Disk& disk_;
  board::RecordReader& areas_;
  int user_privilege_;
  const ListingStream& out_;         // named in "Unable to creat"
  std::unique_ptr<Block[]> blocks_;  // a ring: blocks_[first_] is the oldest started
  std::size_t first_ = 0;
  std::size_t started_ = 0;
  board::AreaRecord areas_read_ahead_[kAreaSlots];
  std::size_t areas_opened_ = 0;
  board::AreaRecord next_area_;
  bool has_next_area_ = false;
  std::optional<run::Failure> next_area_failure_;
  std::unique_ptr<host::BoardFile> list_;  // the list file being read
  std::optional<board::RecordReader> entries_;
  bool finished_reading_ = false;
};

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

void write_header(host::Disk& disk, ListingStream& out) {
  std::unique_ptr<host::BoardFile> config =
      opened_or_fail(disk.open_board_file(board::kConfigFileName), run::Message::NotInHomeDirectory,
                     board::kConfigFileName, out);
  std::string name = board::read_board_name(*config);
  config.reset();
  out.put('\n');
  centre(out, kHeaderCentre, name);
  out.put("Program listing for ");
  out.put(name);
  out.put(".\n\n");
}

void write_areas_and_close(host::Disk& disk, int user_privilege, ListingStream& out) {
  std::unique_ptr<host::BoardFile> area_file =
      opened_or_fail(disk.open_board_file(board::kAreaFileName), run::Message::AreaFileNotFound,
                     board::kAreaFileName, out);

  Tallies tallies;
  {
    board::RecordReader areas(*area_file, board::kAreaRecordSize, board::kAreaFileName);
    AreaWalk walk(disk, areas, user_privilege, out);
    walk.write(out, tallies);
  }
  write_closing(out, tallies);
  area_file.reset();
  out.close();
}

}  // namespace listing
