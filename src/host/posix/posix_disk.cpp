// The Disk of a POSIX host.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "host/disk.h"
#include "host/look_up_pool.h"
#include "host/posix/area_directory.h"
#include "host/posix/board_paths.h"
#include "host/posix/entry_index.h"
#include "host/posix/listing_file.h"

namespace host {

namespace posix {
namespace {

class PosixBoardFile : public BoardFile {
 public:
  explicit PosixBoardFile(int fd) : fd_(fd) {}
  ~PosixBoardFile() override { close(fd_); }
  bool read(unsigned char* buffer, std::size_t size, std::size_t& got) override {
    while (true) {
      ssize_t n = ::read(fd_, buffer, size);
      got = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n >= 0) return true;
      if (errno != EINTR) return false;
    }
  }

 private:
  int fd_;
};

// The identity of a file: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};

bool is_same_as(const FileIdentity& identity, const struct stat& st) {
  return identity.known && identity.device == st.st_dev && identity.inode == st.st_ino;
}

// Errors of opening a board file that found no file to read (as opposed
// to a disk that failed): besides the names that are not there for us,
// the devices, FIFOs and sockets that refuse a reader.
bool cannot_open(int error) {
  switch (error) {
    case EISDIR:
    case ENXIO:
    case ENODEV:
    case EAGAIN:
    case EBUSY:
    case EOPNOTSUPP:
    case ETXTBSY:
      return true;
    default:
      return is_absent_error(error);
  }
}

// Opens the found file for reading: a regular file after following links,
// and never the listing. The opening is non-blocking, so that a FIFO or
// device is only looked at, never waited for; reads then block as usual.
OpenedFile open_found(const FoundPath& found, const FileIdentity& listing) {
  int fd;
  do {
    fd = openat(found.directory.fd(), found.name.c_str(),
                O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    note_open_error(errno);
    return {nullptr, cannot_open(errno) ? OpenFailure::cannot_open : OpenFailure::read_failed};
  }
  struct stat st;
  OpenFailure failure = OpenFailure::none;
  if (fstat(fd, &st) != 0) {
    failure = OpenFailure::read_failed;
  } else if (!S_ISREG(st.st_mode)) {
    failure = OpenFailure::cannot_open;
  } else if (is_same_as(listing, st)) {
    failure = OpenFailure::is_listing;
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    failure = OpenFailure::read_failed;
  }
  if (failure != OpenFailure::none) {
    close(fd);
    return {nullptr, failure};
  }
  return {std::make_unique<PosixBoardFile>(fd), OpenFailure::none};
}

OpenFailure open_failure(Search search) {
  return search == Search::failed ? OpenFailure::read_failed : OpenFailure::cannot_open;
}

bool to_local_date(time_t seconds, LocalDate& date) {
  struct tm local;
  if (!localtime_r(&seconds, &local)) return false;
  date = {local.tm_mon + 1, local.tm_mday, local.tm_year + 1900};
  return true;
}

// The date shown for a file: its creation stamp where the file system keeps
// one, else its modification stamp; 01-01-80 when neither converts.
LocalDate date_of(const FileStamps& stamps) {
  LocalDate date;
  if (stamps.has_birth && to_local_date(stamps.birth, date)) return date;
  if (to_local_date(stamps.modified, date)) return date;
  return {1, 1, 1980};
}

// `nothing`: no such name, so another spelling may still be there;
// `something_else`: the name is there but no regular file for us.
enum class Found { regular_file, something_else, nothing, failed };

// Errors that say the name is not there for us, as against the disk
// failing to answer.
Found missing(int error) {
  switch (error) {
    case ENOENT:
      return Found::nothing;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EACCES:
    case EPERM:
      return Found::something_else;
    default:
      return Found::failed;
  }
}

// Stat of `name` in the directory, following links. Only a regular file
// gets its size and stamps.
Found stat_entry(int directory_fd, const char* name, FileFacts& facts, FileStamps& stamps) {
#ifdef STATX_BTIME
  static std::atomic<bool> statx_missing{false};
  if (!statx_missing.load(std::memory_order_relaxed)) {
    struct statx sx;
    unsigned mask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
    if (statx(directory_fd, name, AT_STATX_SYNC_AS_STAT, mask, &sx) == 0) {
      if (!S_ISREG(sx.stx_mode)) return Found::something_else;
      bool has_birth =
          (sx.stx_mask & STATX_BTIME) && !(sx.stx_btime.tv_sec == 0 && sx.stx_btime.tv_nsec == 0);
      facts.size = static_cast<std::int64_t>(sx.stx_size);
      stamps = {has_birth, static_cast<time_t>(sx.stx_btime.tv_sec),
                static_cast<time_t>(sx.stx_mtime.tv_sec)};
      return Found::regular_file;
    }
    if (errno != ENOSYS) return missing(errno);
    statx_missing.store(true, std::memory_order_relaxed);
  }
#endif
  struct stat st;
  if (fstatat(directory_fd, name, &st, 0) != 0) return missing(errno);
  if (!S_ISREG(st.st_mode)) return Found::something_else;
  facts.size = static_cast<std::int64_t>(st.st_size);
  stamps = {false, 0, st.st_mtime};
  return Found::regular_file;
}

LookUp answer(Found found) {
  switch (found) {
    case Found::regular_file:
      return LookUp::found;
    case Found::failed:
      return LookUp::failed;
    default:
      return LookUp::absent;
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the board file found as `name` in the directory is, through any
// link, the file `output`.
SameFile compare_found(const struct stat& output, int directory_fd, const std::string& name) {
  struct stat board_file;
  if (fstatat(directory_fd, name.c_str(), &board_file, 0) != 0) {
    return is_absent_error(errno) ? SameFile::no : SameFile::cannot_tell;
  }
  return same_file(output, board_file) ? SameFile::yes : SameFile::no;
}

// A name of at most 255 bytes as a C string in `buffer`; false for a longer
// one, which no directory holds.
bool to_c_name(std::string_view name, char (&buffer)[256]) {
  if (name.size() >= sizeof buffer) return false;
  name.copy(buffer, name.size());
  buffer[name.size()] = '\0';
  return true;
}

LookUp stat_spelling(const AreaDirectory& area, std::string_view spelling, FileFacts& facts,
                     FileStamps& stamps) {
  char c_name[256];
  if (!to_c_name(spelling, c_name)) return LookUp::absent;
  return answer(stat_entry(area.fd_for_look_ups(), c_name, facts, stamps));
}

// Once the area's names are known, a name spelled otherwise on disk (as
// on a board copied from a DOS disk) costs one look-up, not a failed one
// first. That gives the same file: where the spelling as listed could
// still resolve, on a case-folding file system, it resolves to that very
// name. A name the directory does not hold is still tried as listed, for
// the names such file systems resolve without listing them.
LookUp look_up_with_names(const AreaDirectory& area, const EntryIndex& names, std::string_view name,
                          FileFacts& facts, FileStamps& stamps) {
  std::string_view other;
  if (names.find(name, other) == EntryIndex::Match::other_spelling) {
    return stat_spelling(area, other, facts, stamps);
  }
  return stat_spelling(area, name, facts, stamps);
}

// One entry's look-up, on whichever thread: the name as listed, and only
// when that is not there, the area's names ignoring case, scanned the first
// time an entry of the area is missed. Each thread keeps its own copy of
// the name; the area's names are only read once scanned. The date is left
// to the caller.
LookUp look_up_in(AreaDirectory& area, std::string_view name, FileFacts& facts,
                  FileStamps& stamps) {
  const EntryIndex* names = area.names_if_built();
  if (names && !names->failed()) return look_up_with_names(area, *names, name, facts, stamps);
  char c_name[256];
  if (!to_c_name(name, c_name)) return LookUp::absent;
  Found found = stat_entry(area.fd_for_look_ups(), c_name, facts, stamps);
  if (found != Found::nothing) return answer(found);
  // A name missed as spelled needs the names; once their scan failed, it
  // fails whichever thread asks, so the run stops at the first such entry.
  if (!names) names = &area.names();
  if (names->failed()) return LookUp::failed;
  std::string_view other = names->find_other_spelling(name);
  return other.empty() ? LookUp::absent : stat_spelling(area, other, facts, stamps);
}

// look_up_in on the pool's threads, which hand back the area as theirs.
LookUp answer_on_pool(LookUpArea& area, std::string_view name, FileFacts& facts,
                      FileStamps& stamps) {
  return look_up_in(static_cast<AreaDirectory&>(area), name, facts, stamps);
}

class PosixDisk : public Disk {
 public:
  explicit PosixDisk(PoolSize pool_size)
      : pool_(pool_size, {answer_on_pool, date_of, descriptors_ran_short, close_own_directory}) {}

  OpenedFile open_board_file(std::string_view stored_path) override {
    FoundPath found;
    return find_and_open(stored_path, found);
  }

  // The list file found ahead is opened where it was found. One that is no
  // longer there (renamed, removed), or was not found, is looked for again
  // from its stored path, as a run that finds it only now would.
  OpenedFile open_list_file(std::string_view stored_path) override {
    close_area();
    FoundPath found;
    OpenedFile opened{nullptr, OpenFailure::cannot_open};
    if (expecting_ && stored_path == expected_.path) {
      finish_expected();
      found = std::move(expected_.found);
      if (expected_.search == Search::found) opened = open_found(found, listing_);
      if (!opened.file && expected_.short_of_descriptors) give_back_descriptors();
    }
    if (!opened.file) opened = find_and_open(stored_path, found);
    if (opened.file) area_ = open_area(std::move(found.directory));
    return opened;
  }

  // Finding a list file may scan directories (on a board copied from a DOS
  // disk, every area's), which would hold the listing up.
  void expect_list_file(std::string_view stored_path) override {
    finish_expected();
    expected_.path.assign(stored_path);
    expected_.found = FoundPath();
    expected_.search = Search::missing;
    expected_.out_of_memory = false;
    expected_.short_of_descriptors = false;
    expected_.scan_ahead = pool_.has_workers() && names_needed_.load(std::memory_order_relaxed);
    expecting_ = true;
    pool_.start_task(finding_);
  }

  void close_area() override { area_ = nullptr; }

  LookUp look_up(std::string_view name, FileFacts& facts) override {
    if (!area_) return LookUp::absent;
    FileStamps stamps;
    LookUp found = look_up_in(*area_, name, facts, stamps);
    if (found == LookUp::found) facts.date = date_of(stamps);
    return found;
  }

  void start_look_ups(LookUpBlock& block) override { pool_.start(block, area_); }
  void finish_look_ups(LookUpBlock& block) override { pool_.finish(block); }

  std::unique_ptr<OutputFile> create_listing(std::string_view name) override {
    CreatedListing created = create_listing_file(name);
    if (!created.file) return nullptr;
    listing_ = {created.made.st_dev, created.made.st_ino, true};
    // The new file may have changed a directory that was scanned.
    scans_.forget();
    return std::move(created.file);
  }

  bool reserve_listing_name(std::string_view name) override {
    if (!reserved_.reserve(name)) return false;
    scans_.forget();
    return true;
  }

  void release_listing_name() override {
    reserved_.release();
    scans_.forget();
  }

  bool output_exists(std::string_view output_name) override {
    struct stat st;
    return stat(std::string(output_name).c_str(), &st) == 0;
  }

  SameFile is_same_file(std::string_view output_name, std::string_view stored_path) override {
    struct stat output;
    if (stat(std::string(output_name).c_str(), &output) != 0) return SameFile::no;
    FoundPath found;
    Search search = resolve(stored_path, found);
    if (search == Search::failed) return SameFile::cannot_tell;
    if (search == Search::missing) return SameFile::no;
    return compare_found(output, found.directory.fd(), found.name);
  }

  // Each path's directories are found here, with the scans kept for
  // resolving paths; the last components, each of which may need a scan
  // of an area directory, are found side by side on the pool. A path that
  // is missing under the first base it is searched under is resolved again
  // the whole way here, as is_same_file would, and so is one that could
  // not be told.
  void check_same_files(std::string_view output_name, SameFileBlock& block) override {
    // Some KiB: kept off the stack, which may be small.
    auto checks = std::make_unique<LastSteps>();
    LastSteps& steps = *checks;
    if (stat(std::string(output_name).c_str(), &steps.output) != 0) {
      for (std::size_t i = 0; i < block.count; ++i) block.answers[i] = SameFile::no;
      return;
    }
    finish_expected();
    for (std::size_t i = 0; i < block.count; ++i) {
      LastStep& step = steps.steps[i];
      step.search = find_board_path_directory(block.paths[i], step.found, step.rooted, scans_);
    }
    LookUpPool::Task task{find_last_step, &steps, block.count};
    pool_.start_task(task);
    pool_.finish_task(task);
    // The directories go first: a path that could not be told, perhaps for
    // want of descriptors while the block's directories were open at once,
    // is resolved once more on its own.
    for (std::size_t i = 0; i < block.count; ++i)
      steps.steps[i].found.directory = DirectoryHandle();
    for (std::size_t i = 0; i < block.count; ++i) {
      const LastStep& step = steps.steps[i];
      if (step.out_of_memory) throw std::bad_alloc();
      bool again =
          step.answer == SameFile::cannot_tell || (step.search == Search::missing && step.rooted);
      block.answers[i] = again ? is_same_file(output_name, block.paths[i]) : step.answer;
    }
  }

 private:
  // The scans kept for resolving paths serve one thread at a time: the
  // expected list file, found on a worker, is done with before any other
  // path is resolved. The look-ups on the workers use only the area
  // directories handed to them.
  Search resolve(std::string_view stored_path, FoundPath& found) {
    finish_expected();
    return find_board_path(stored_path, found, scans_);
  }

  OpenedFile resolve_and_open(std::string_view stored_path, FoundPath& found) {
    Search search = resolve(stored_path, found);
    if (search != Search::found) return {nullptr, open_failure(search)};
    return open_found(found, listing_);
  }

  // A board file is found and opened with no more descriptors than a run
  // without look-ups ahead would have: where none was left while the
  // workers held some, they give theirs back, and it is tried once more.
  OpenedFile find_and_open(std::string_view stored_path, FoundPath& found) {
    descriptors_ran_short();
    OpenedFile opened = resolve_and_open(stored_path, found);
    if (opened.file || !descriptors_ran_short() || !pool_.has_workers()) return opened;
    give_back_descriptors();
    return resolve_and_open(stored_path, found);
  }

  // From now on every look-up and every search runs on this thread, with
  // the descriptors a run without workers holds.
  void give_back_descriptors() {
    finish_expected();
    pool_.end_workers();
  }

  // The last component of a path checked against the listing, found on
  // any thread in the directory found for it.
  struct LastStep {
    FoundPath found;
    Search search = Search::missing;
    bool rooted = false;
    SameFile answer = SameFile::no;
    bool out_of_memory = false;
  };
  struct LastSteps {
    struct stat output;
    LastStep steps[SameFileBlock::kCapacity];
  };
  static void find_last_step(void* checks, std::size_t piece) {
    LastSteps& all = *static_cast<LastSteps*>(checks);
    LastStep& step = all.steps[piece];
    if (step.search != Search::found) {
      step.answer = step.search == Search::failed ? SameFile::cannot_tell : SameFile::no;
      return;
    }
    try {
      std::string match;
      int directory = step.found.directory.fd();
      step.search = find_in_directory(directory, step.found.name, match, nullptr);
      if (step.search == Search::found) {
        step.answer = compare_found(all.output, directory, match);
      } else {
        step.answer = step.search == Search::failed ? SameFile::cannot_tell : SameFile::no;
      }
    } catch (const std::bad_alloc&) {
      step.out_of_memory = true;
    }
  }

  // The list file expected next, found in the background.
  // Memory that runs out on the worker is reported on the listing's thread.
  // Once an area's names were needed (a listed name was missing as
  // spelled), the next areas' directories are scanned here too, ahead of
  // their look-ups: else every worker that misses a name of a new area
  // waits for one thread's scan of it.
  struct Expected {
    std::string path;
    FoundPath found;
    Search search = Search::missing;
    bool out_of_memory = false;
    bool scan_ahead = false;
    ScannedDirectories* scans = nullptr;
    bool short_of_descriptors = false;  // the search found no descriptor left
  };
  static void find_expected(void* expected, std::size_t) {
    Expected& list = *static_cast<Expected*>(expected);
    descriptors_ran_short();
    try {
      list.search = find_board_path(list.path, list.found, *list.scans);
    } catch (const std::bad_alloc&) {
      list.out_of_memory = true;
      return;
    }
    list.short_of_descriptors = descriptors_ran_short();
    if (list.search == Search::found && list.scan_ahead) {
      scan_ahead(*list.scans, list.found.directory.fd());
    }
  }
  // The scan is kept for the area only when whole; one that fails, or does
  // not fit in memory, is left to the look-ups, which meet it as before.
  // So is a large directory: its names would be held beside those of the
  // area being listed and of the area before, still being looked up.
  static void scan_ahead(ScannedDirectories& scans, int directory_fd) {
    constexpr std::size_t kMostNamesAhead = 16384;  // about half a MiB
    try {
      scans.scan_ahead(directory_fd, kMostNamesAhead);
    } catch (const std::bad_alloc&) {
      scans.forget();
    }
  }
  void finish_expected() {
    if (!expecting_) return;
    pool_.finish_task(finding_);
    expecting_ = false;
    if (expected_.out_of_memory) throw std::bad_alloc();
  }

  // The area's directory for its look-ups. When finding the list file has
  // just scanned that directory (its name was spelled otherwise on disk, or
  // it was scanned ahead), the look-ups take that scan over instead of
  // making another.
  std::shared_ptr<AreaDirectory> open_area(DirectoryHandle directory) {
    auto area = std::make_shared<AreaDirectory>(std::move(directory), &names_needed_);
    EntryIndex names;
    if (scans_.take(area->fd(), names)) area->adopt_names(std::move(names));
    return area;
  }

  FileIdentity listing_;  // the file create_listing made
  ReservedListingName reserved_;
  // The run's scans of directories, kept for resolving paths: they serve
  // one thread at a time, and go with the run.
  ScannedDirectories scans_;
  Expected expected_{{}, {}, Search::missing, false, false, &scans_, false};
  LookUpPool::Task finding_{find_expected, &expected_};
  bool expecting_ = false;
  std::atomic<bool> names_needed_{false};  // some area's look-ups needed its names
  std::shared_ptr<AreaDirectory> area_;    // the area of the last list file opened
  LookUpPool pool_;                        // last: its threads go first
};

}  // namespace
}  // namespace posix

std::unique_ptr<Disk> make_real_disk() {
  return std::make_unique<posix::PosixDisk>(default_pool_size());
}

std::unique_ptr<Disk> make_real_disk(unsigned look_up_threads) {
  return std::make_unique<posix::PosixDisk>(PoolSize{look_up_threads, look_up_threads});
}

}  // namespace host
