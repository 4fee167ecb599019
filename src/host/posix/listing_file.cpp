#include "host/posix/listing_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

namespace host::posix {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// --- The run's new file, which an ending signal takes away -----------

// The new file as the signal handler sees it: its descriptor and its name,
// so that the name is removed only while it is still this file. Written
// only while no handler can read it.
struct OwnedFile {
  int fd;
  const char* path;
};
OwnedFile owned_file;
std::atomic<const OwnedFile*> removed_on_signal{nullptr};

extern "C" void remove_and_end(int signal_number) {
  const OwnedFile* owned = removed_on_signal.exchange(nullptr);
  struct stat mine, named;
  if (owned && fstat(owned->fd, &mine) == 0 && lstat(owned->path, &named) == 0 &&
      same_file(mine, named)) {
    unlink(owned->path);
  }
  // The handler was reset on entry: the signal, pending until the handler
  // returns, then ends the process as it would have without one.
  raise(signal_number);
}

// SIGINT, SIGTERM and SIGHUP end the run as before, but take the run's new
// file with them. A signal the run was started ignoring (nohup) stays
// ignored.
void handle_ending_signals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous;
    if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

void keep_on_signal() {
  removed_on_signal.store(nullptr);
}

void remove_on_signal(int fd, const std::string& path) {
  handle_ending_signals();
  keep_on_signal();
  owned_file = {fd, path.c_str()};
  removed_on_signal.store(&owned_file);
}

// Removes `path` only while it still names the open file `fd`: a name
// taken over by another file in the meantime is left alone.
void unlink_if_still(int fd, const std::string& path) {
  struct stat mine, named;
  if (fstat(fd, &mine) == 0 && lstat(path.c_str(), &named) == 0 && same_file(mine, named)) {
    unlink(path.c_str());
  }
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of the bytes; `put` tells how many reached the file, also
// when it fails (with errno set).
bool write_all(int fd, const char* bytes, std::size_t size, std::size_t& put) {
  put = 0;
  while (put < size) {
    ssize_t n = ::write(fd, bytes + put, size - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    put += static_cast<std::size_t>(n);
  }
  return true;
}

// --- Locks -----------------------------------------------------------

enum class Lock { held, busy, none /* the file system keeps no locks */ };

Lock lock_exclusively(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Lock::busy : Lock::none;
  }
  return Lock::held;
}

// Whether a run holds the new file of another run's listing at `path`:
// one that is there but may not be opened to tell is taken for held.
bool new_file_is_held(const std::string& path) {
  int fd =
      open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return errno == EACCES || errno == EPERM;
  Lock lock = lock_exclusively(fd);
  ::close(fd);
  return lock == Lock::busy;
}

// --- The listing written in place ------------------------------------

class InPlaceListing : public ListingFile {
 public:
  InPlaceListing(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~InPlaceListing() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write(const char* bytes, std::size_t size) override {
    std::size_t put;
    return write_all(fd_, bytes, size, put);
  }
  bool close() override {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  // Only the name of the file itself goes: a symbolic link of that name,
  // through which the file was created, is left alone.
  void remove() override {
    unlink_if_still(fd_, path_);
    close();
  }

 private:
  int fd_;
  std::string path_;
};

// --- The listing written beside the outfile and renamed over it --------

// Errors that say the file system has no room for a second listing beside
// the first, which writing in place might still find.
bool lacks_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Errors of a rename that say the new file cannot take the outfile's place
// (a mount point, another file system), though the outfile may be written.
bool rename_refused(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM;
}

class ReplacingListing : public ListingFile {
 public:
  // `old` is the outfile the listing replaces, or null for a new one.
  ReplacingListing(int fd, std::string new_path, std::string final_path, const struct stat* old)
      : fd_(fd),
        new_path_(std::move(new_path)),
        final_path_(std::move(final_path)),
        replaces_(old != nullptr) {
    if (old) old_ = *old;
    remove_on_signal(fd_, new_path_);
  }
  ~ReplacingListing() override {
    if (fd_ >= 0) remove();
  }

  bool write(const char* bytes, std::size_t size) override {
    std::size_t put;
    if (write_all(fd_, bytes, size, put)) {
      written_ += size;
      return true;
    }
    if (!replaces_ || in_place_ || !lacks_room(errno)) return false;
    // The old listing's room is the new one's, as when it was truncated.
    if (!continue_in_place()) return false;
    return write_all(fd_, bytes + put, size - put, put);
  }

  bool close() override {
    if (in_place_) return close_descriptor();
    if (!take_the_outfiles_name()) {
      drop_new_file();
      return false;
    }
    return close_descriptor();
  }

  // A failed run leaves an outfile that is still as it was, as it was.
  bool close_failed_run() override {
    if (replaces_ && !in_place_) {
      drop_new_file();
      return true;
    }
    return close();
  }

  bool failed_run_keeps_lines() const override { return !replaces_ || in_place_; }

  // A MiB at a time: the fsync then waits for little more than the last
  // MiB. Only SYNC_FILE_RANGE_WRITE, which starts the writes and waits for
  // none, and leaves any error of them for the fsync to report. Written in
  // place, the listing is no longer made safe by an fsync.
  void start_writeback() override {
#if defined(SYNC_FILE_RANGE_WRITE)
    constexpr off_t kWritebackBytes = 1024 * 1024;
    if (in_place_ || written_ - written_back_ < kWritebackBytes) return;
    (void)sync_file_range(fd_, written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
#endif
  }

  // Written in place by now, the listing is the outfile that was there
  // before the run: it is closed, never removed.
  void remove() override {
    if (in_place_) {
      close_descriptor();
      return;
    }
    drop_new_file();
  }

 private:
  bool close_descriptor() {
    keep_on_signal();
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

  void drop_new_file() {
    keep_on_signal();
    unlink_if_still(fd_, new_path_);
    close_descriptor();
  }

  // The owner, group and permission bits of the listing it replaces, set
  // only now: until the rename a leftover of a killed run stays the run's
  // own, for the next run to remove. Bits the file has already are not
  // set again, which a file system of fixed permissions would refuse. A
  // new listing keeps the bits it was made with.
  enum class Attributes { set, owner_kept_only_in_place, failed };
  Attributes set_attributes() {
    if (!replaces_) return Attributes::set;
    struct stat made;
    if (fstat(fd_, &made) != 0) return Attributes::failed;
    if ((made.st_uid != old_.st_uid || made.st_gid != old_.st_gid) &&
        fchown(fd_, old_.st_uid, old_.st_gid) != 0) {
      return Attributes::owner_kept_only_in_place;
    }
    mode_t mode = old_.st_mode & 07777;
    if ((made.st_mode & 07777) == mode) return Attributes::set;
    return fchmod(fd_, mode) == 0 ? Attributes::set : Attributes::failed;
  }

  // The listing takes its name only once its bytes are on the disk, so
  // that not even a power cut leaves a listing cut short under the name.
  // Where the new file cannot take the outfile's place as the outfile is,
  // it is written into the outfile instead.
  bool take_the_outfiles_name() {
    Attributes attributes = set_attributes();
    if (attributes == Attributes::failed) return false;
    if (attributes == Attributes::owner_kept_only_in_place) return continue_in_place();
    if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return false;
    if (replaces_) {
      // The rename replaces whatever the name now stands for: only the
      // outfile that was checked against the board's files.
      struct stat named;
      if (lstat(final_path_.c_str(), &named) != 0 || !same_file(named, old_)) return false;
    }
    // From here a signal leaves the new file beside the listing, for the
    // next run to remove, rather than removing a name renamed away.
    keep_on_signal();
    if (rename(new_path_.c_str(), final_path_.c_str()) == 0) return true;
    if (!replaces_ || !rename_refused(errno)) return false;
    remove_on_signal(fd_, new_path_);
    return continue_in_place();
  }

  // Truncates the outfile and moves what the new file holds into it; from
  // then on the listing is written in place and the new file is gone.
  bool continue_in_place() {
    // Had in nothing but memory before the outfile is truncated: a move
    // that cannot start must leave the old listing as it was.
    std::unique_ptr<char[]> piece(new (std::nothrow) char[kMovePiece]);
    if (!piece) return false;
    int outfile = open_retrying(final_path_.c_str(),
                                O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (outfile < 0) return false;
    struct stat named;
    if (fstat(outfile, &named) != 0 || !same_file(named, old_) ||
        lock_exclusively(outfile) == Lock::busy || ftruncate(outfile, 0) != 0) {
      ::close(outfile);
      return false;
    }
    bool moved = move_bytes(fd_, outfile, piece.get());
    drop_new_file();
    fd_ = outfile;
    in_place_ = true;
    return moved && fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK) == 0;
  }

  // Copies the file `from` into `to`, a piece at a time, giving back each
  // piece's room where the file system can, so that the move needs hardly
  // more room than the listing itself.
  static constexpr std::size_t kMovePiece = 64 * 1024;
  static bool move_bytes(int from, int to, char* buffer) {
    for (off_t at = 0;;) {
      ssize_t got = pread(from, buffer, kMovePiece, at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      std::size_t put;
      if (!write_all(to, buffer, static_cast<std::size_t>(got), put)) return false;
#if defined(FALLOC_FL_PUNCH_HOLE) && defined(FALLOC_FL_KEEP_SIZE)
      (void)!fallocate(from, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, got);
#endif
      at += got;
    }
  }

  int fd_;
  std::string new_path_;
  std::string final_path_;
  bool replaces_;
  struct stat old_ {};
  bool in_place_ = false;
  // Bytes written to the new file, and of those the ones its writeback
  // was started for.
  off_t written_ = 0;
  off_t written_back_ = 0;
};

// --- Finding where the listing goes ----------------------------------

// "dir/" of "dir/name", "" of "name".
std::string directory_part(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Whether the kernel follows symbolic links in sticky directories that
// others may write only for their owners (fs.protected_symlinks).
bool symlinks_are_protected() {
  static const bool is_protected = [] {
    std::FILE* file = std::fopen("/proc/sys/fs/protected_symlinks", "r");
    if (!file) return false;
    int value = 0;
    bool read = std::fscanf(file, "%d", &value) == 1;
    std::fclose(file);
    return read && value != 0;
  }();
  return is_protected;
}

// The kernel's rule for following the link `link` found at `path`.
bool may_follow(const std::string& path, const struct stat& link) {
  if (!symlinks_are_protected() || link.st_uid == geteuid()) return true;
  std::string directory = directory_part(path);
  struct stat st;
  if (stat(directory.empty() ? "." : directory.c_str(), &st) != 0) return false;
  bool shared_sticky = (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
  return !shared_sticky || st.st_uid == link.st_uid;
}

}  // namespace

bool final_name(std::string_view name, std::string& path) {
  path.assign(name);
  // As many links as the kernel follows (40), and the file they lead to.
  for (int steps = 0; steps <= 40; ++steps) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    if (!may_follow(path, st)) return false;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t got = readlink(path.c_str(), target.data(), target.size());
    if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(got));
    path = target[0] == '/' ? target : directory_part(path) + target;
  }
  return false;
}

namespace {

// The new file's name: beside the listing, telling a sysop what it is, and
// never the name of a board file (CONFIG.BBS, FILEAREA.BBS, KESTRANO.BBS).
std::string new_file_name(const std::string& final_path) {
  return final_path + ".dorvanex-tmp";
}

// Whether a file renamed over `final_path` would take its place as the
// outfile is: only where the new file can have the outfile's owner (which
// also lets it replace the outfile in a directory with the sticky bit),
// and not over a file mounted there from another file system.
bool may_replace(const std::string& final_path, const struct stat& existing) {
  uid_t me = geteuid();
  if (me != 0 && existing.st_uid != me) return false;
  std::string directory = directory_part(final_path);
  struct stat st;
  return stat(directory.empty() ? "." : directory.c_str(), &st) == 0 &&
         st.st_dev == existing.st_dev;
}

enum class Claim { made, busy, impossible };

// Creates the new file, exclusively (readable too, for moving its bytes
// into the outfile where it cannot take its place), and locks it for as long as the run
// writes it, which tells a leftover of a run that was killed from the file
// of a run still writing: a leftover of our own is removed and made anew,
// a file another run holds is not touched. On a file system that keeps no
// locks the new file is made without one.
Claim claim_new_file(const std::string& path, mode_t mode, int& fd) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) {
      if (lock_exclusively(fd) == Lock::busy) {
        // Another run took it for a leftover in the moment between.
        ::close(fd);
        return Claim::busy;
      }
      struct stat mine, named;
      if (fstat(fd, &mine) == 0 && lstat(path.c_str(), &named) == 0 && same_file(mine, named)) {
        return Claim::made;
      }
      ::close(fd);  // removed as a leftover in the moment between
      continue;
    }
    if (errno != EEXIST) return Claim::impossible;
    int other =
        open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (other < 0) {
      if (errno == ENOENT) continue;
      return Claim::impossible;
    }
    struct stat st;
    uid_t me = geteuid();
    if (fstat(other, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != me && me != 0)) {
      ::close(other);
      return Claim::impossible;
    }
    Lock lock = lock_exclusively(other);
    if (lock != Lock::held) {
      ::close(other);
      return lock == Lock::busy ? Claim::busy : Claim::impossible;
    }
    unlink_if_still(other, path);
    ::close(other);
  }
  return Claim::impossible;
}

// The listing written in place into the open outfile `fd`, once no other
// run writes it: one writing in place holds the outfile's lock, one
// writing beside it the new file's. The outfile is truncated only then.
CreatedListing write_in_place(int fd, std::string_view name, const std::string& final_path) {
  CreatedListing created{};
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && (lock_exclusively(fd) == Lock::busy ||
                  (!final_path.empty() && new_file_is_held(new_file_name(final_path))) ||
                  ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return created;
  }
  if (fstat(fd, &created.made) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return created;
  }
  created.file = std::make_unique<InPlaceListing>(fd, std::string(name));
  return created;
}

CreatedListing beside(int fd, const std::string& path, const std::string& final_path,
                      const struct stat* old) {
  CreatedListing created{};
  if (fstat(fd, &created.made) != 0) {
    unlink_if_still(fd, path);
    ::close(fd);
    return created;
  }
  created.file = std::make_unique<ReplacingListing>(fd, path, final_path, old);
  return created;
}

// An existing outfile, opened for writing as writing it in place needs:
// replaced where it is a regular file with one name that a new file can
// take the place of, else written in place.
CreatedListing replace_existing(int outfile, std::string_view name) {
  struct stat existing;
  std::string final_path;
  if (fstat(outfile, &existing) != 0 || !S_ISREG(existing.st_mode) ||
      !final_name(name, final_path)) {
    final_path.clear();
    return write_in_place(outfile, name, final_path);
  }
  struct stat named;
  bool replace = existing.st_nlink == 1 && lstat(final_path.c_str(), &named) == 0 &&
                 same_file(named, existing) && may_replace(final_path, existing);
  if (!replace) return write_in_place(outfile, name, final_path);
  std::string path = new_file_name(final_path);
  int fd = -1;
  // Readable by whoever may read the old listing, so that their runs can
  // tell that this one writes it.
  Claim claim = claim_new_file(path, 0600 | (existing.st_mode & 0044), fd);
  if (claim == Claim::impossible) return write_in_place(outfile, name, final_path);
  // The new file is locked before the outfile's lock is tried, and a run
  // in place locks the outfile before it tries the new file's: of two
  // runs, one always sees the other.
  bool busy = claim == Claim::busy || lock_exclusively(outfile) == Lock::busy;
  ::close(outfile);
  if (busy) {
    if (claim == Claim::made) {
      unlink_if_still(fd, path);
      ::close(fd);
    }
    return {};
  }
  return beside(fd, path, final_path, &existing);
}

// A new outfile: written beside its final name and renamed there, or,
// where no file can be made beside it, created in place.
CreatedListing create_new(std::string_view name) {
  std::string final_path;
  if (!final_name(name, final_path)) return {};
  std::string path = new_file_name(final_path);
  int fd = -1;
  // Made as any new file is, 0666 less the umask.
  Claim claim = claim_new_file(path, 0666, fd);
  if (claim == Claim::busy) return {};
  if (claim == Claim::made) return beside(fd, path, final_path, nullptr);
  int outfile = open_retrying(std::string(name).c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (outfile < 0) return {};
  return write_in_place(outfile, name, std::string());
}

}  // namespace

// Past a file size limit a write fails instead of ending the process with
// SIGXFSZ, and a reader that goes away fails a write instead of ending it
// with SIGPIPE. The outfile is first opened for writing as writing it in
// place would open it, the kernel following its links: an outfile this
// user may not write, a FIFO no one reads, a directory, are refused.
CreatedListing create_listing_file(std::string_view name, const CheckedOutfile& checked) {
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  int outfile =
      open_retrying(std::string(name).c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  if (outfile >= 0) {
    struct stat st;
    if (checked.known && (!checked.exists || fstat(outfile, &st) != 0 ||
                          st.st_dev != checked.device || st.st_ino != checked.inode)) {
      ::close(outfile);
      return {};
    }
    return replace_existing(outfile, name);
  }
  if (errno != ENOENT || (checked.known && checked.exists)) return {};
  return create_new(name);
}

}  // namespace host::posix
