#include "host/posix/area_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

namespace host::posix {

namespace {

// A worker thread's own descriptor of the area it looked names up in last.
struct OwnDirectory {
  std::uint64_t area = 0;  // its serial; 0: none
  int fd = -1;
  ~OwnDirectory() {
    if (fd >= 0) close(fd);
  }
};
thread_local OwnDirectory own_directory;

std::atomic<std::uint64_t> areas_opened{0};

}  // namespace

void close_own_directory() {
  OwnDirectory& own = own_directory;
  if (own.fd >= 0) close(own.fd);
  own = OwnDirectory();
}

AreaDirectory::AreaDirectory(DirectoryHandle directory, ResourceOwner& owner,
                             std::atomic<bool>* names_needed)
    : directory_(std::move(directory)),
      owner_(owner),
      names_needed_(names_needed),
      serial_(++areas_opened) {}

int AreaDirectory::fd_for_look_ups() const {
  if (!on_worker_thread()) return directory_.fd();
  OwnDirectory& own = own_directory;
  if (own.area != serial_) {
    if (own.fd >= 0) close(own.fd);
    own.fd = openat(directory_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    own.area = serial_;
  }
  // A directory that went since it was opened cannot be opened again, and
  // where descriptors run short the shared one does as well.
  return own.fd >= 0 ? own.fd : directory_.fd();
}

void AreaDirectory::adopt_names(EntryIndex&& names) {
  names_ = std::move(names);
  built_.store(true, std::memory_order_release);
}

const EntryIndex* AreaDirectory::names_if_built() const {
  if (!built_.load(std::memory_order_acquire)) return nullptr;
  return &names_;
}

const EntryIndex& AreaDirectory::names() {
  return built_.load(std::memory_order_acquire) ? names_ : scan_once();
}

void AreaDirectory::scan_ahead(std::size_t most_names) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (scanning_ || built_.load(std::memory_order_acquire)) return;
  scanning_ = true;
  lock.unlock();
  bool whole = false;
  try {
    ResourceOwner::NothingGivenBack others_may_wait_for_this_scan(owner_);
    names_.build(directory_.fd(), most_names);
    whole = names_.whole();
  } catch (const std::bad_alloc&) {
  }
  lock.lock();
  if (whole) {
    built_.store(true, std::memory_order_release);
  } else {
    names_.clear();
  }
  scanning_ = false;
  scanned_.notify_all();
}

void AreaDirectory::scan_ahead_piece(void* area, std::size_t) {
  static_cast<AreaDirectory*>(area)->scan_ahead(kMostNamesAhead);
}

const EntryIndex& AreaDirectory::scan_once() {
  std::unique_lock<std::mutex> lock(mutex_);
  scanned_.wait(lock, [this] { return !scanning_; });
  if (built_.load(std::memory_order_acquire)) return names_;
  // One scan that ran out is enough: the names it missed are answered
  // again on the listing's thread, which scans again once the run's owner
  // has given something back.
  if (out_of_memory_ && on_worker_thread()) throw std::bad_alloc();
  scanning_ = true;
  lock.unlock();
  if (names_needed_) names_needed_->store(true, std::memory_order_relaxed);
  bool out_of_memory = false;
  bool out_of_descriptors = false;
  try {
    ResourceOwner::NothingGivenBack others_may_wait_for_this_scan(owner_);
    names_.build(directory_.fd());
    out_of_descriptors = names_.out_of_descriptors();
  } catch (const std::bad_alloc&) {
    names_.clear();
    out_of_memory = true;
  }
  lock.lock();
  scanning_ = false;
  scanned_.notify_all();
  // Not kept: the look-up that asked is told, and the scan is made again
  // with more descriptors.
  if (out_of_descriptors) {
    names_.clear();
    return EntryIndex::unread_for_want_of_descriptors();
  }
  // Names that did not fit are not kept either: with the workers ended,
  // their memory given back, the scan may fit.
  out_of_memory_ = out_of_memory;
  if (out_of_memory) throw std::bad_alloc();
  built_.store(true, std::memory_order_release);
  return names_;
}

}  // namespace host::posix
