// The walk over the admitted areas, read ahead of the listing: the ring
// of blocks whose look-ups are under way, the records of the areas they
// hold, and the failures met while reading ahead, which wait until the
// listing reaches them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "board/layout.h"
#include "board/records.h"
#include "failure/messages.h"
#include "host/disk.h"
#include "listing/entries.h"
#include "listing/listing_stream.h"

namespace listing {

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
  struct Block {
    EntryBlock entries;
    // Its number among the areas opened; modulo kAreaSlots, its slot in
    // areas_read_ahead_.
    std::size_t area = 0;
    bool area_start = false;
    bool area_end = false;
    std::optional<failure::Failure> failure;  // met after the block's entries
  };

  AreaWalk(host::BoardSource& disk, board::RecordReader& areas, int user_privilege,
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

  // The next block in order, its look-ups finished; null once every block
  // is written. The block is the caller's until the next call.
  const Block* next();

  // The area record of a block handed out.
  const board::AreaRecord& area_of(const Block& block) const {
    return areas_read_ahead_[block.area % kAreaSlots];
  }

 private:
  static constexpr std::size_t kBlocks = host::kLookUpBlocksInFlight;
  // Each block in flight keeps its area directory, with its names where
  // they were read: the blocks in flight span at most this many areas, so
  // that the names of no more areas are held at once however small the
  // areas are.
  static constexpr std::size_t kAreasInFlight = 4;
  static constexpr std::size_t kAreaSlots = kAreasInFlight + 1;

  // Starts blocks into the ring's free slots, those after the newest
  // started block, while there is something to read and the blocks in
  // flight may take another area where the next block begins one.
  void fill_ring();

  bool may_take_another_block() const;

  // Reads the next block into the ring's free slot `block` and starts its
  // look-ups; false when nothing is left to read for now.
  bool start_next(Block& block);

  Block& finish_oldest();

  // A failure ends the reading: it is kept in the block, after the entries
  // read before it.
  bool read_next(Block& block);

  // Once its last block is started: the look-ups keep the area directory.
  void close_list();

  // Opens the list file of the next area the user privilege admits; false
  // when no area is left, or none for now. The area after it is read at
  // once, so that the host can find its list file while this one is read.
  //
  // The blocks under way keep their areas' directories, which a plain walk
  // would have let go by now: a list file that finds no descriptor left
  // while they do is opened again once they are written.
  bool open_next_area();

  bool read_admitted_area(board::AreaRecord& area);

  host::BoardSource& disk_;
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
  std::optional<failure::Failure> next_area_failure_;
  std::unique_ptr<host::BoardFile> list_;       // the list file being read
  std::optional<board::RecordReader> entries_;  // kept from one list file to the next
  bool finished_reading_ = false;
  bool filled_ = false;      // the ring was filled for the first block
  bool handed_out_ = false;  // a block is the caller's: its slot is free at the next call
  bool list_waits_ = false;  // the next area's list file, until no block is under way
};

}  // namespace listing
