#include "host/listing_replacement.h"

#include <utility>

namespace host {

ListingReplacement::ListingReplacement(std::unique_ptr<ReplacementFiles> files, Replacement way)
    : files_(std::move(files)),
      replaces_(way != Replacement::new_outfile),
      state_(way == Replacement::in_place ? State::counting : State::beside),
      outfile_open_(way == Replacement::in_place) {}

// Left without being closed, the listing goes as after a failed run.
ListingReplacement::~ListingReplacement() {
  leave();
}

// A new file that finds no room beside an outfile gives up nothing: the
// run goes on counting, and only at its end, complete, is the listing
// written over the outfile where it fits (close, fall_back_in_place).
bool ListingReplacement::write(const char* bytes, std::size_t size) {
  switch (state_) {
    case State::beside: {
      FileResult result = files_->write_new(bytes, size);
      if (result == FileResult::done) {
        size_ += size;
        return true;
      }
      if (result != FileResult::no_room || !replaces_) return false;
      files_->empty_new();
      state_ = State::counting;
      size_ += size;
      return true;
    }
    case State::counting:
      size_ += size;
      return true;
    case State::in_place:
      // The ending signals wait from the first byte written over the
      // outfile, not before: until then one leaves it as it was. Bytes
      // past the count (a board grown since the first walk) are written
      // too, where the disk takes them beyond the room set aside, as the
      // listing is whole only with them.
      if (size == 0) return true;
      if (size_ == 0) hold_signals();
      size_ += size;
      return files_->write_outfile(bytes, size) == FileResult::done;
    case State::closed:
      break;
  }
  return false;
}

// The bytes the caller still holds go first, as the end of the run keeps
// them: a failed run keeps them only where it keeps what was written.
Closed ListingReplacement::close(RunEnd end, std::string_view tail) {
  if (end == RunEnd::made_a_board_file) {
    leave();
    return Closed::done;
  }
  if (end == RunEnd::failed) {
    bool kept = !failed_run_keeps_lines() || tail.empty() || write(tail.data(), tail.size());
    bool closed = close_failed_run();
    if (kept && closed) return Closed::done;
    // A new outfile's name taken during the run: as if it had been there.
    return kept && files_->outfile_was_held() ? Closed::outfile_held : Closed::failed;
  }
  if (!tail.empty() && !write(tail.data(), tail.size())) {
    close_failed_run();
    return Closed::failed;
  }
  Closed closed = close_complete();
  if (closed == Closed::failed && files_->outfile_was_held()) return Closed::outfile_held;
  return closed;
}

Closed ListingReplacement::close_complete() {
  switch (state_) {
    case State::beside:
      return close_beside();
    case State::counting:
      return fall_back_in_place(false);
    case State::in_place:
      return end_in_place(true) ? Closed::done : Closed::failed;
    case State::closed:
      break;
  }
  return Closed::failed;
}

// The listing takes its name only once its bytes are on the disk, so that
// not even a power cut leaves a listing cut short under the name; the bits
// that may keep others out (or the run itself) come only after that, just
// before the rename. Once renamed, the listing is the outfile: nothing
// after that fails the run.
Closed ListingReplacement::close_beside() {
  FileResult result = files_->sync_new();
  if (result == FileResult::done && replaces_) {
    result = files_->give_new_the_owner();
    if (result == FileResult::refused) return fall_back_in_place(true);
    if (result == FileResult::done) result = files_->give_new_the_mode();
  }
  if (result == FileResult::done) result = files_->rename_new();
  if (result == FileResult::done) {
    files_->close_new();
    state_ = State::closed;
    return Closed::done;
  }
  // A rename the file system will not make, or has no room for, leaves
  // the outfile to be written in place.
  if (replaces_ && (result == FileResult::refused || result == FileResult::no_room)) {
    return fall_back_in_place(true);
  }
  drop();
  return Closed::failed;
}

// The complete listing, of size_ bytes, over the outfile. The room for it
// is made sure of first, the outfile's bytes untouched: where there is
// none, the run fails and the outfile stays as it was. The new file's
// copy is written over the outfile where both fit; else it goes, and the
// listing is written again, from the start, by a second walk over the
// board (Closed::walk_again). From the first byte written over the
// outfile, the ending signals wait until the listing is whole; a new file
// that is the only whole copy of the listing is never removed before the
// outfile holds it whole.
Closed ListingReplacement::fall_back_in_place(bool new_file_is_whole) {
  if (!outfile_open_) {
    if (files_->open_outfile() != FileResult::done) {
      drop();
      return Closed::failed;
    }
    outfile_open_ = true;
  }
  FileResult room = files_->reserve_outfile(size_);
  if (room == FileResult::no_room && new_file_is_whole) {
    files_->empty_new();
    new_file_is_whole = false;
    room = files_->reserve_outfile(size_);
  }
  if (room != FileResult::done) {
    drop();
    return Closed::failed;
  }
  if (new_file_is_whole) {
    hold_signals();
    std::uint64_t size = size_;
    if (files_->copy_new_to_outfile(size) != FileResult::done) {
      files_->close_new();  // the only whole copy left: it stays
      files_->close_outfile();
      state_ = State::closed;
      end_signals();
      return Closed::failed;
    }
    bool ended = files_->end_outfile() == FileResult::done;
    files_->remove_new();
    state_ = State::closed;
    end_signals();
    return ended ? Closed::done : Closed::failed;
  }
  // The outfile's lock keeps other runs out from here on.
  files_->remove_new();
  state_ = State::in_place;
  size_ = 0;
  return Closed::walk_again;
}

// The signals are held once a byte is written over the outfile
// (write). A run that fails before that leaves the outfile as it was; one
// that fails after it keeps what was written, cut there.
bool ListingReplacement::end_in_place(bool complete) {
  bool written_over = size_ > 0;
  state_ = State::closed;
  outfile_open_ = false;
  if (!complete && !written_over) {
    files_->close_outfile();
    return true;
  }
  bool ended = files_->end_outfile() == FileResult::done;
  end_signals();
  return ended;
}

// A failed run leaves an outfile that is still as it was, as it was. A
// new outfile keeps what was written, renamed to its name; one written
// over by now keeps what was written, cut there.
bool ListingReplacement::close_failed_run() {
  switch (state_) {
    case State::beside:
      if (!replaces_) return close_beside() == Closed::done;
      drop();
      return true;
    case State::counting:
      drop();
      return true;
    case State::in_place:
      return end_in_place(false);
    case State::closed:
      break;
  }
  return true;
}

bool ListingReplacement::failed_run_keeps_lines() const {
  return (state_ == State::in_place && size_ > 0) || (state_ == State::beside && !replaces_);
}

// Left unclosed, or a new listing that turned out to be a board file: as
// after a failed run, without the bytes the caller still holds.
void ListingReplacement::leave() {
  if (state_ == State::in_place) {
    end_in_place(false);
  } else if (state_ != State::closed) {
    drop();
  }
  end_signals();
}

void ListingReplacement::drop() {
  files_->remove_new();
  if (outfile_open_) files_->close_outfile();
  outfile_open_ = false;
  state_ = State::closed;
  end_signals();
}

// Signals held are ended on whatever ends the listing, a throw among them:
// once the listing is closed no signal waits for it.
void ListingReplacement::hold_signals() {
  files_->hold_ending_signals();
  signals_held_ = true;
}

void ListingReplacement::end_signals() {
  if (signals_held_) files_->end_held_signals();
  signals_held_ = false;
}

}  // namespace host
