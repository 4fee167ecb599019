// The program's only window on the host: board files are opened, entry files
// looked up and the listing created through a Disk. The real one works on the
// host's file system; tests wrap it to hand the listing any date they like,
// or hold a whole board in memory in its place (tests/memory_disk.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace host {

struct LocalDate {
  int month;  // 1-12
  int day;    // 1-31
  int year;   // full year, e.g. 1995
};

// What the listing needs of a file that was found.
struct FileFacts {
  std::int64_t size;
  LocalDate date;
};

// What looking a file up in the area directory found.
enum class LookUp {
  found,          // a regular file; its facts are filled in
  absent,         // no regular file of that name for us: it is listed offline
  failed,         // the host could not tell (a read error): the run stops
  out_of_memory,  // answered away from the listing's thread, which then runs out too
};

// The names of a run of entries to look up together, and their answers.
// The listing fills in the names; the host fills in answers[i], and facts[i]
// where a file was found.
struct LookUpBlock {
  static constexpr std::size_t kCapacity = 256;
  std::size_t count = 0;
  std::string_view names[kCapacity];
  LookUp answers[kCapacity];
  FileFacts facts[kCapacity];
};

// How many blocks may be started and not yet finished at one time: enough
// for the look-ups to run far enough ahead of the listing that a worker's
// scheduling delay on a busy machine does not hold it up (4,096 names),
// few enough that the blocks' entries take little memory (about 100 KiB a
// block, only as they are used).
inline constexpr std::size_t kLookUpBlocksInFlight = 16;

// A board file open for reading, read from start to end.
class BoardFile {
 public:
  virtual ~BoardFile() = default;
  // Reads up to `size` bytes and sets `got` to how many, 0 at the end of
  // the file. False on a read error, which is no end of the file.
  virtual bool read(unsigned char* buffer, std::size_t size, std::size_t& got) = 0;
};

// Why a board file was not opened.
enum class OpenFailure {
  none,         // it was opened
  cannot_open,  // missing, or no regular file after following links
  is_listing,   // the very file this run is writing: it is never read back
  read_failed,  // a directory on its path could not be read
  // No descriptor was left to find or open it (for this process or the
  // host), while look-ups still under way held some: it may be opened once
  // they are finished. Else as read_failed.
  out_of_descriptors,
};

struct OpenedFile {
  std::unique_ptr<BoardFile> file;  // set when `failure` is none
  OpenFailure failure = OpenFailure::none;
};

// How the run ended, which decides what closing its listing leaves.
enum class RunEnd {
  complete,  // the listing takes the outfile's place
  // An outfile the listing was to replace stays as it was; else what was
  // written stays under the outfile's name.
  failed,
  // A new listing that turned out to be a board file: it goes, unless its
  // name now stands for another file.
  made_a_board_file,
};

// What closing the listing came to.
enum class Closed {
  done,
  failed,  // the listing could not be stored: "Unable to write"
  // The listing was whole, but another program held the outfile so that it
  // could not take its place: "Unable to creat", as when held from the start.
  outfile_held,
  // The listing could not be kept beside the outfile: it is to be written
  // over it, from its start, by a second walk over the board, and closed
  // again after it.
  walk_again,
};

// The listing file being written.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // False when the host could not store the bytes.
  virtual bool write(const char* bytes, std::size_t size) = 0;
  // Closes the listing as the run ended. `tail` is what the caller still
  // holds of it, unwritten: written first where that end keeps what was
  // written.
  virtual Closed close(RunEnd end, std::string_view tail) = 0;
};

// Whether a name stands for the very file the board stores under a path.
enum class SameFile { no, yes, cannot_tell /* a directory could not be read */ };

// The list paths of a run of areas, to be checked together against the
// listing's name. The caller fills in the paths; the host the answers.
struct SameFileBlock {
  static constexpr std::size_t kCapacity = 64;
  std::size_t count = 0;
  std::string paths[kCapacity];
  SameFile answers[kCapacity];
};

// The run asks three things of its host, each a role of its own, so that a
// new call goes where it belongs: the board's files and the look-ups of
// their entries (the listing's whole walk), the listing file, and the check
// that the listing overwrites none of the board's files. No operation has a
// body here, so that every host, and every test disk, answers each: where
// the plain way will do, it calls the helper beside the role.

// The board's files and the look-ups of their entries.
class BoardSource {
 public:
  virtual ~BoardSource() = default;

  // Opens a board file (CONFIG.BBS, FILEAREA.BBS) by the path the board
  // stores for it. Only a regular file opens, and never the listing that
  // create_listing made; opening never waits for a FIFO or device.
  virtual OpenedFile open_board_file(std::string_view stored_path) = 0;

  // Opens an area's list file like open_board_file; the directory it was
  // found in becomes the area directory, in which look_up finds entries.
  virtual OpenedFile open_list_file(std::string_view stored_path) = 0;

  // Tells the host the list file the listing will open next, once it has
  // opened one, so that the host may find it on disk in the background;
  // opening it is still left to open_list_file. A host may do nothing.
  virtual void expect_list_file(std::string_view stored_path) = 0;

  // Forgets the area directory of the last list file.
  virtual void close_area() = 0;

  // Size and date of the regular file `name` in the area directory.
  virtual LookUp look_up(std::string_view name, FileFacts& facts) = 0;

  // Starts looking up the block's names in the area directory, as look_up
  // would. The host may answer them in the background while the caller goes
  // on, also after the caller opens the next list file or closes the area:
  // a block keeps the area directory that was open when it was started.
  // Until finish_look_ups returns for the block, the block and the bytes its
  // names point to belong to the host. Blocks are finished in the order they
  // were started, at most kLookUpBlocksInFlight at a time.
  virtual void start_look_ups(LookUpBlock& block) = 0;

  // Returns once every answer of the started block is in.
  virtual void finish_look_ups(LookUpBlock& block) = 0;
};

// The plain way to answer a block, for a host whose start_look_ups has no
// other: every name at once, one after another by look_up, and nothing
// more after a failed one (the names after it count as failed). Its
// finish_look_ups then has nothing left to do.
void look_up_one_by_one(BoardSource& source, LookUpBlock& block);

// The listing file.
class ListingMaker {
 public:
  virtual ~ListingMaker() = default;

  // Creates the listing. Where it replaces a regular file, it is written to
  // a new file beside it and takes the outfile's name (at the end of any
  // symbolic links) when the run is complete; where it cannot, the
  // outfile is written over only once the run is complete and the listing
  // known to fit (host/listing_replacement.h). Null when that fails, also for an
  // outfile this user may not write, a FIFO that no one reads and while
  // another run writes the same listing. Writing past a file size limit,
  // or to a reader that went away, fails.
  virtual std::unique_ptr<OutputFile> create_listing(std::string_view name) = 0;
};

// The check, before the listing is made, that it would be none of the
// board's files.
class OverwriteCheck {
 public:
  virtual ~OverwriteCheck() = default;

  // Tells the host the name a new listing will take, so that the board's
  // files can be checked against it before anything is written: a name
  // that does not exist yet is the board file that the board would find
  // there were it made. False when no listing can be made under that name.
  // No end of the run, however sudden, leaves a file at the name.
  virtual bool reserve_listing_name(std::string_view name) = 0;
  virtual void release_listing_name() = 0;

  // True when `output_name` names an existing file (through any link).
  virtual bool output_exists(std::string_view output_name) = 0;

  // Whether `output_name` names an existing file that is the very file the
  // board stores as `stored_path` (through any link). Only reads.
  virtual SameFile is_same_file(std::string_view output_name, std::string_view stored_path) = 0;

  // is_same_file for every path of the block; the host may answer them
  // side by side.
  virtual void check_same_files(std::string_view output_name, SameFileBlock& block) = 0;
};

// The plain check_same_files: is_same_file for one path after another.
void check_one_by_one(OverwriteCheck& check, std::string_view output_name, SameFileBlock& block);

// A host: all three roles, which the run uses together.
class Disk : public BoardSource, public ListingMaker, public OverwriteCheck {};

// The host's own file system. Where the host answers blocks of look-ups on
// worker threads, it starts as many as it finds worth it, and none where the
// process may use only one CPU.
std::unique_ptr<Disk> make_real_disk();

// The same with exactly `look_up_threads` worker threads (0: every look-up
// runs on the calling thread); a host without workers ignores the number.
std::unique_ptr<Disk> make_real_disk(unsigned look_up_threads);

}  // namespace host
