// How a listing replaces the outfile, the same on every host: written to a
// new file beside the outfile and renamed over it at the end; where that
// cannot be, counted first and written in place only once the run is
// complete and the whole listing is known to fit. Each host supplies the
// few file operations below; the decisions are all made here, so that a
// fault mended for one host is mended for every one.
//
// The rule it holds: until the run is complete, an existing outfile keeps
// its bytes, whatever fails (the board, a write, a sync, the rename) and
// whenever the run is ended (a signal, a kill). The one moment it cannot
// hold is the write in place that some outfiles need at the very end:
// ending signals wait for it, but a kill in the middle of it leaves the
// outfile partly overwritten, as writing in place always could.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "host/disk.h"

namespace host {

// What one file operation came to.
enum class FileResult {
  done,
  no_room,  // the disk or the user's quota is full: the room may be had elsewhere
  refused,  // a rename or an owner the file system will not give; the outfile may still be written
  failed,   // anything else (an I/O error, a file size limit): the run fails
};

// The file operations a host supplies. The new file, when there is one,
// was made and locked by the host before the listing starts; the outfile
// is the one that was checked against the board's files.
class ReplacementFiles {
 public:
  virtual ~ReplacementFiles() = default;

  // The new file beside the outfile, written from its start.
  virtual FileResult write_new(const char* bytes, std::size_t size) = 0;
  virtual FileResult sync_new() = 0;
  // The outfile's owner and group; refused where the new file cannot have them.
  virtual FileResult give_new_the_owner() = 0;
  // The outfile's permission bits, which may keep even the run out.
  virtual FileResult give_new_the_mode() = 0;
  // Renames the new file over the outfile, only while the outfile's name
  // still leads to the outfile that was checked.
  virtual FileResult rename_new() = 0;
  // Gives the new file's room back; the file and its lock stay.
  virtual void empty_new() = 0;
  // Removes the new file while its name is still its own, or empties it
  // where it cannot go, and closes it. Nothing without a new file.
  virtual void remove_new() = 0;
  // Closes the new file, leaving it where it is.
  virtual void close_new() = 0;

  // Opens and locks the outfile for writing in place, unless it is open
  // already: failed where another run holds it, or where its name no
  // longer leads to the file locked.
  virtual FileResult open_outfile() = 0;
  // Makes sure that `size` bytes can be written over the outfile from its
  // start, leaving its bytes as they are: no_room where the disk, a quota
  // or a file size limit has no room for them.
  virtual FileResult reserve_outfile(std::uint64_t size) = 0;
  // Writes over the outfile, each call's bytes after the last's.
  virtual FileResult write_outfile(const char* bytes, std::size_t size) = 0;
  // Writes the new file's first `size` bytes over the outfile.
  virtual FileResult copy_new_to_outfile(std::uint64_t size) = 0;
  // Cuts the outfile where the bytes written over it end (those of a
  // write that failed part-way too) and closes it.
  virtual FileResult end_outfile() = 0;
  // Closes the outfile, its bytes as they are.
  virtual void close_outfile() = 0;

  // While the outfile is being overwritten, an ending signal waits until
  // the listing is whole; then it ends the run as it would have.
  virtual void hold_ending_signals() = 0;
  virtual void end_held_signals() = 0;

  // After rename_new failed: another program held the outfile.
  virtual bool outfile_was_held() const = 0;
};

// Where the listing is written.
enum class Replacement {
  new_outfile,  // no outfile yet: the new file takes its name, after a failed run too
  beside,       // the new file replaces the outfile
  in_place,     // the outfile, open and locked, is written over once the listing is counted
};

// The listing, replacing the outfile by the rule above. Closing a failed
// run leaves an existing outfile as it was; a new outfile, and one
// overwritten by then, keeps what was written, as a listing written in
// place always did.
class ListingReplacement : public OutputFile {
 public:
  ListingReplacement(std::unique_ptr<ReplacementFiles> files, Replacement way);
  ~ListingReplacement() override;

  bool write(const char* bytes, std::size_t size) override;
  Closed close(RunEnd end, std::string_view tail) override;

  // Whether the bytes go to the new file now.
  bool writes_new_file() const { return state_ == State::beside; }

 private:
  enum class State {
    beside,    // written to the new file
    counting,  // no room beside, or in place: only counted
    in_place,  // written over the outfile; the ending signals held from its first byte
    closed,
  };

  Closed close_complete();
  Closed close_beside();
  Closed fall_back_in_place(bool new_file_is_whole);
  bool end_in_place(bool complete);
  bool close_failed_run();
  bool failed_run_keeps_lines() const;
  void leave();
  void drop();
  void hold_signals();
  void end_signals();

  std::unique_ptr<ReplacementFiles> files_;
  bool replaces_;  // an outfile was there
  State state_;
  bool outfile_open_;
  bool signals_held_ = false;  // not derivable: a throw may leave them held in any state
  std::uint64_t size_ = 0;     // bytes written or counted since the listing began
};

}  // namespace host
