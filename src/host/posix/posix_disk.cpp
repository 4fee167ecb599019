// The Disk of a POSIX host: the board files (board_files.h), the look-ups
// of entries (entry_look_up.h) on the shared look-up pool, the list file
// found ahead (list_file_ahead.h), the check before an outfile is
// overwritten (overwrite_check.h) and the listing (listing_file.h), written
// in the background (background_writes.h), put together. The look-up
// workers and the writer are given back by the disk's one ResourceOwner.
#include <sys/stat.h>

#include <atomic>
#include <bitset>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "host/disk.h"
#include "host/look_up_pool.h"
#include "host/posix/area_directory.h"
#include "host/posix/background_writes.h"
#include "host/posix/board_files.h"
#include "host/posix/board_paths.h"
#include "host/posix/entry_index.h"
#include "host/posix/entry_look_up.h"
#include "host/posix/list_file_ahead.h"
#include "host/posix/listing_file.h"
#include "host/posix/overwrite_check.h"
#include "host/posix/scanned_directories.h"

namespace host {

namespace posix {
namespace {

class PosixDisk : public Disk {
 public:
  // The listing is written in the background where the run has worker
  // threads from the start: not where the process may use only one CPU,
  // where the writer would only take turns with the listing's thread.
  explicit PosixDisk(PoolSize pool_size)
      : write_in_background_(pool_size.first > 0),
        list_file_ahead_(pool_, scans_, findings_),
        pool_(pool_size, pool_look_ups(), owner_) {}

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
    ListFileAhead::Result ahead;
    if (list_file_ahead_.take(stored_path, found, ahead)) {
      if (ahead.search == Search::found) {
        opened = ahead.area ? open_found_in(ahead.area->fd(), found.name, listing_)
                            : open_found(found, listing_);
      }
      bool out_of_descriptors = ahead.search == Search::out_of_descriptors ||
                                opened.failure == OpenFailure::out_of_descriptors;
      if (!opened.file && out_of_descriptors) owner_.give_back(Shortage::descriptors);
    }
    if (!opened.file) {
      // The directory found ahead goes before the path is found again: a
      // run without look-ups ahead would not hold it.
      found = FoundPath();
      ahead.area = nullptr;
      ahead.area_scanning = false;
      opened = find_and_open(stored_path, found, &findings_);
    }
    if (!opened.file) return opened;
    if (ahead.area) {
      area_ = std::move(ahead.area);
    } else {
      area_ = open_area(std::move(found.directory), found.names_folded);
    }
    if (!ahead.area_scanning) scan_area_ahead();
    return opened;
  }

  void expect_list_file(std::string_view stored_path) override {
    list_file_ahead_.expect(stored_path);
  }

  void close_area() override { area_ = nullptr; }

  LookUp look_up(std::string_view name, FileFacts& facts) override {
    return pool_.look_up(area_.get(), name, facts);
  }

  void start_look_ups(LookUpBlock& block) override {
    pool_.start(block, area_);
    scan_next_area_early();
  }
  void finish_look_ups(LookUpBlock& block) override { pool_.finish(block); }

  std::unique_ptr<OutputFile> create_listing(std::string_view name) override {
    CreatedListing created = create_listing_file(name, checked_);
    if (!created.file) return nullptr;
    listing_ = {created.made.st_dev, created.made.st_ino, true};
    // The new file may have changed a directory that was scanned.
    scans_.forget();
    if (!write_in_background_) return std::move(created.file);
    return write_in_background(std::move(created.file), owner_);
  }

  // The directory a new listing would be made in, and its name there: the
  // board's paths are then found as they would be were it made, and
  // nothing stands at the name meanwhile.
  bool reserve_listing_name(std::string_view name) override {
    new_listing_ = {};
    std::string path;
    if (!final_name(name, path)) return false;
    std::size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    new_listing_.emplace();
    new_listing_->device = st.st_dev;
    new_listing_->inode = st.st_ino;
    new_listing_->name = slash == std::string::npos ? path : path.substr(slash + 1);
    return true;
  }

  void release_listing_name() override { new_listing_.reset(); }

  // The run asks this first, before the board's files are checked against
  // the outfile: what it finds is kept as the outfile checked, and the
  // listing is made only where the outfile is still that file (or still
  // none).
  bool output_exists(std::string_view output_name) override {
    struct stat st;
    bool exists = stat(std::string(output_name).c_str(), &st) == 0;
    checked_ = {true, exists, exists ? st.st_dev : 0, exists ? st.st_ino : 0};
    return exists;
  }

  SameFile is_same_file(std::string_view output_name, std::string_view stored_path) override {
    struct stat output;
    if (!checked_output(output_name, output)) {
      return new_listing_ ? would_find_new_listing(stored_path) : SameFile::no;
    }
    FoundPath found;
    Search search = resolve(stored_path, found);
    if (unknown(search)) return SameFile::cannot_tell;
    if (search == Search::missing) return SameFile::no;
    return compare_found(output, found.directory.fd(), found.name);
  }

  // Side by side on the pool; a path that needs it is resolved again the
  // whole way here, as is_same_file would.
  void check_same_files(std::string_view output_name, SameFileBlock& block) override {
    struct stat output;
    bool exists = checked_output(output_name, output);
    if (!exists && !new_listing_) {
      for (std::size_t i = 0; i < block.count; ++i) block.answers[i] = SameFile::no;
      return;
    }
    const struct stat* against = exists ? &output : nullptr;
    const NewFile* new_file = exists ? nullptr : &*new_listing_;
    list_file_ahead_.finish();
    std::bitset<SameFileBlock::kCapacity> again;
    try {
      check_side_by_side(against, new_file, block, scans_, pool_, again, findings_);
    } catch (const std::bad_alloc&) {
      // Out of memory on a worker: the owner gives the workers back (no
      // writer runs yet), and the block is checked as a run without them.
      if (!owner_.give_back(Shortage::memory)) throw;
      check_side_by_side(against, new_file, block, scans_, pool_, again, findings_);
    }
    for (std::size_t i = 0; i < block.count; ++i) {
      if (again[i]) block.answers[i] = is_same_file(output_name, block.paths[i]);
    }
  }

 private:
  // The scans kept for resolving paths serve one thread at a time: the
  // expected list file, found on a worker, is done with before any other
  // path is resolved. The look-ups on the workers use only the area
  // directories handed to them.
  // With `findings`, for a list file, what the check found is gone by.
  Search resolve(std::string_view stored_path, FoundPath& found,
                 const CheckFindings* findings = nullptr) {
    list_file_ahead_.finish();
    if (findings) return find_list_file(stored_path, found, scans_, *findings);
    return find_board_path(stored_path, found, scans_);
  }

  // The outfile as a board file is checked against it.
  static bool checked_output(std::string_view output_name, struct stat& output) {
    return stat(std::string(output_name).c_str(), &output) == 0;
  }

  // Whether the board would find the new listing for the stored path,
  // were it made.
  SameFile would_find_new_listing(std::string_view stored_path) {
    list_file_ahead_.finish();
    FoundPath found;
    Search search = find_board_path(stored_path, found, scans_, &*new_listing_);
    if (unknown(search)) return SameFile::cannot_tell;
    struct stat st;
    bool is_new_listing = search == Search::found && found.name == new_listing_->name &&
                          fstat(found.directory.fd(), &st) == 0 &&
                          st.st_dev == new_listing_->device && st.st_ino == new_listing_->inode;
    return is_new_listing ? SameFile::yes : SameFile::no;
  }

  OpenedFile resolve_and_open(std::string_view stored_path, FoundPath& found,
                              const CheckFindings* findings) {
    Search search = resolve(stored_path, found, findings);
    if (search != Search::found) return {nullptr, open_failure(search)};
    return open_found(found, listing_);
  }

  // A board file is found and opened with no more descriptors than a run
  // without look-ups ahead would have: where none was left while the
  // workers held some, the owner gives them back, and it is tried once
  // more. One that still finds none says so, for the caller to try again
  // once the look-ups under way are finished.
  OpenedFile find_and_open(std::string_view stored_path, FoundPath& found,
                           const CheckFindings* findings = nullptr) {
    OpenedFile opened = resolve_and_open(stored_path, found, findings);
    if (opened.failure == OpenFailure::out_of_descriptors &&
        owner_.give_back(Shortage::descriptors)) {
      found = FoundPath();
      opened = resolve_and_open(stored_path, found, findings);
    }
    return opened;
  }

  // The area's directory for its look-ups. When finding the list file has
  // just scanned that directory (its name was spelled otherwise on disk, or
  // it was scanned ahead), the look-ups take that scan over instead of
  // making another. One the check found to hold no capital letter needs
  // no scan.
  std::shared_ptr<AreaDirectory> open_area(DirectoryHandle directory, bool names_folded) {
    auto area = std::make_shared<AreaDirectory>(std::move(directory), owner_, &names_needed_);
    EntryIndex names;
    if (scans_.take(area->fd(), names)) {
      area->adopt_names(std::move(names));
    } else if (names_folded) {
      area->note_names_folded();
    }
    return area;
  }

  // Once some area's look-ups needed its names (a listed name was missing
  // as spelled), each new area's directory is read on a worker as soon as
  // its list file is open, ahead of its look-ups: else every worker that
  // misses a name of the area waits for one thread's scan of it. The
  // listing waits for neither that scan nor the workers that wait for it.
  void scan_area_ahead() {
    if (!pool_.has_workers() || !names_needed_.load(std::memory_order_relaxed)) return;
    if (area_->names_if_built() || area_->names_folded()) return;
    list_file_ahead_.scan_ahead(area_);
  }

  // The same scan, started as soon as the next list file has been found,
  // while this area is still being listed: started when its list file is
  // opened, with the area's first blocks, the scan was still under way
  // when their look-ups missed a name, and they waited for it. Looked at
  // as each block is started, which costs a load while the search goes on.
  void scan_next_area_early() {
    if (!pool_.has_workers() || !names_needed_.load(std::memory_order_relaxed)) return;
    FoundPath* found = list_file_ahead_.found_early();
    if (!found) return;
    std::shared_ptr<AreaDirectory> area =
        open_area(std::move(found->directory), found->names_folded);
    bool scanning = !area->names_if_built() && !area->names_folded();
    list_file_ahead_.hold_area(area, scanning);
    if (scanning) list_file_ahead_.scan_ahead(std::move(area));
  }

  // First: what follows hands its threads, and the areas their scans, to
  // it, and goes before it.
  ResourceOwner owner_;
  bool write_in_background_;
  FileIdentity listing_;                // the file create_listing made
  std::optional<NewFile> new_listing_;  // the name reserve_listing_name was told
  CheckedOutfile checked_;              // the outfile as output_exists found it
  // The run's scans of directories, kept for resolving paths: they serve
  // one thread at a time, and go with the run.
  ScannedDirectories scans_;
  // What the check found of list files spelled otherwise, for the walk.
  CheckFindings findings_;
  std::atomic<bool> names_needed_{false};  // some area's look-ups needed its names
  std::shared_ptr<AreaDirectory> area_;    // the area of the last list file opened
  // Finds its list file on the pool, which it is handed before the pool is
  // built and keeps a reference to for its whole life; it is only used
  // once the pool is built.
  ListFileAhead list_file_ahead_;
  LookUpPool pool_;  // last: its threads go first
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
