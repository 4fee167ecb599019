/*
 * Keeps a ring of entry blocks whose look-ups are under way and hands them out oldest first. Each
 * call to next() refills the ring before it waits for the oldest block; refilling opens the next
 * area's list file whenever none is open. A failure met while reading takes its place in the ring
 * as part of a block.
 */
#include "listing/area_walk.h"

#include <utility>

#include "listing/opened_or_fail.h"

namespace listing {

const AreaWalk::Block* AreaWalk::next() {
  // The slot handed out already counts as free, so refilling waits until this call: any sooner
  // could overwrite entries the caller still reads.
  if (handed_out_) {
    handed_out_ = false;
    fill_ring();
  }
  if (!filled_) {
    filled_ = true;
    fill_ring();
  }
  if (started_ == 0) return nullptr;
  handed_out_ = true;
  return &finish_oldest();
}

void AreaWalk::fill_ring() {
  while (started_ < kBlocks && may_take_another_block() &&
         start_next(blocks_[(first_ + started_) % kBlocks])) {
  }
}

bool AreaWalk::may_take_another_block() const {
  if (list_ || started_ == 0) return true;
  // With area 0 the oldest under way and 4 opened, 4 - 0 is not below 4: the next area waits until
  // area 0's last block is finished.
  return areas_opened_ - blocks_[first_].area < kAreasInFlight;
}

bool AreaWalk::start_next(Block& block) {
  if (!read_next(block)) return false;
  // Must come before close_list(), which takes the current area from the disk.
  disk_.start_look_ups(block.entries.look_ups);
  ++started_;
  if (block.area_end && list_) close_list();
  return true;
}

AreaWalk::Block& AreaWalk::finish_oldest() {
  Block& block = blocks_[first_];
  disk_.finish_look_ups(block.entries.look_ups);
  first_ = (first_ + 1) % kBlocks;
  --started_;
  return block;
}

bool AreaWalk::read_next(Block& block) {
  if (finished_reading_ || (list_waits_ && started_ > 0)) return false;
  block.failure.reset();
  block.entries.count = 0;
  block.entries.look_ups.count = 0;
  block.area_start = !list_;
  block.area_end = false;
  try {
    if (!list_ && !open_next_area()) return false;
    block.area = areas_opened_ - 1;
    block.area_end = read_admitted_entries(*entries_, user_privilege_, block.entries);
  } catch (const failure::Failure& failure) {
    // Met before a list file was open, the failure has no area to show.
    if (!list_) block.area_start = false;
    block.failure = failure;
    finished_reading_ = true;
  }
  // True after a failure too, so that the block carrying it is started and handed out in turn.
  return true;
}

// The reader stays, with its buffer, for the next list file.
void AreaWalk::close_list() {
  list_.reset();
  disk_.close_area();
}

bool AreaWalk::open_next_area() {
  // While list_waits_ is set, this slot still holds the record from the earlier try, since
  // areas_opened_ has not moved; both branches below are then skipped.
  board::AreaRecord& area = areas_read_ahead_[areas_opened_ % kAreaSlots];
  if (!list_waits_ && !has_next_area_) {
    if (next_area_failure_) throw *next_area_failure_;
    if (!read_admitted_area(area)) {
      finished_reading_ = true;
      return false;
    }
  } else if (!list_waits_) {
    std::swap(area, next_area_);
    has_next_area_ = false;
  }
  host::OpenedFile opened = disk_.open_list_file(area.list_path);
  // With no block under way, waiting would free nothing, so the failure goes on to opened_or_fail.
  list_waits_ = opened.failure == host::OpenFailure::out_of_descriptors && started_ > 0;
  if (list_waits_) return false;
  ++areas_opened_;
  list_ =
      opened_or_fail(std::move(opened), failure::Message::ListFileNotFound, area.list_path, out_);
  if (entries_) {
    entries_->start_file(*list_, area.list_path);
  } else {
    entries_.emplace(*list_, board::kEntryRecordSize, area.list_path);
  }
  // The area file's next record belongs after this area: a failure to
  // read it waits until this area is read.
  try {
    has_next_area_ = read_admitted_area(next_area_);
  } catch (const failure::Failure& failure) {
    next_area_failure_ = failure;
  }
  if (has_next_area_) disk_.expect_list_file(next_area_.list_path);
  return true;
}

bool AreaWalk::read_admitted_area(board::AreaRecord& area) {
  do {
    if (!board::read_area(areas_, area)) return false;
  } while (area.privilege > user_privilege_);
  return true;
}

}  // namespace listing
