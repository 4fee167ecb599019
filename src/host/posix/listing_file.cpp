#include "host/posix/listing_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "host/listing_replacement.h"
#include "host/new_file_name.h"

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
// While the outfile is written over, an ending signal only waits here.
std::atomic<bool> signals_held{false};
std::atomic<int> held_signal{0};

void end_by(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
}

extern "C" void remove_and_end(int signal_number) {
  if (signals_held.load()) {
    held_signal.store(signal_number);
    return;
  }
  const OwnedFile* owned = removed_on_signal.exchange(nullptr);
  struct stat mine, named;
  if (owned && fstat(owned->fd, &mine) == 0 && lstat(owned->path, &named) == 0 &&
      same_file(mine, named)) {
    unlink(owned->path);
  }
  // Pending until the handler returns, the signal then ends the process as
  // it would have without one.
  end_by(signal_number);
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
    // While the signals are held the handler returns: the call it cut into
    // (a look-up, a directory read of the second walk) goes on instead of
    // failing with EINTR.
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    action.sa_flags = SA_RESTART;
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

void hold_signals() {
  handle_ending_signals();
  signals_held.store(true);
}

void end_by_held_signal() {
  signals_held.store(false);
  int signal_number = held_signal.exchange(0);
  if (signal_number != 0) end_by(signal_number);
}

// Removes `path` only while it still names the open file `fd`: a name
// taken over by another file in the meantime is left alone. False where
// the file is still there.
bool unlink_if_still(int fd, const std::string& path) {
  struct stat mine, named;
  if (fstat(fd, &mine) == 0 && lstat(path.c_str(), &named) == 0 && same_file(mine, named)) {
    return unlink(path.c_str()) == 0;
  }
  return true;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of the bytes, at `at` when it is not negative; errno is set
// when it fails.
bool write_all(int fd, const char* bytes, std::size_t size, off_t at = -1) {
  std::size_t put = 0;
  while (put < size) {
    ssize_t n = at < 0 ? ::write(fd, bytes + put, size - put)
                       : pwrite(fd, bytes + put, size - put, at + static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    put += static_cast<std::size_t>(n);
  }
  return true;
}

// Errors that say the file system has no room for more, which another
// file's room might still give. A file size limit is no want of room: it
// holds for the outfile as for the new file.
FileResult result_of_write(int error) {
  return error == ENOSPC || error == EDQUOT ? FileResult::no_room : FileResult::failed;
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

// Whether the kernel's table of locks has a lock on the file `st`, for a
// file this user may not open to try its lock: one that cannot be read is
// taken for held.
bool locked_per_kernel(const struct stat& st) {
  std::FILE* table = std::fopen("/proc/locks", "re");
  if (!table) return true;
  char line[256];
  bool locked = false;
  while (!locked && std::fgets(line, sizeof line, table)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters have "->".
    unsigned major_number, minor_number;
    unsigned long long inode;
    char kind[16];
    if (std::strstr(line, "->")) continue;
    if (std::sscanf(line, "%*d: %15s %*s %*s %*d %x:%x:%llu", kind, &major_number, &minor_number,
                    &inode) != 4) {
      continue;
    }
    locked = std::strcmp(kind, "FLOCK") == 0 && major_number == major(st.st_dev) &&
             minor_number == minor(st.st_dev) && inode == st.st_ino;
  }
  std::fclose(table);
  return locked;
}

// Opens a file found at the new file's name to try its lock: read-only,
// else write-only (a leftover given the outfile's mode 0200 just before a
// kill).
int open_to_lock(const std::string& path) {
  int fd =
      open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
  return open_retrying(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0);
}

// Whether a run holds the new file of another run's listing at `path`.
bool new_file_is_held(const std::string& path) {
  int fd = open_to_lock(path);
  if (fd < 0) {
    struct stat st;
    if (errno != EACCES && errno != EPERM) return false;
    return lstat(path.c_str(), &st) != 0 || locked_per_kernel(st);
  }
  Lock lock = lock_exclusively(fd);
  ::close(fd);
  return lock == Lock::busy;
}

// --- A listing that is no regular file, or a new one made in place ---

class InPlaceListing : public ListingFile {
 public:
  InPlaceListing(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~InPlaceListing() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write(const char* bytes, std::size_t size) override { return write_all(fd_, bytes, size); }
  // Whatever the end, it keeps what was written; only a new listing that
  // is a board file goes, by the name of the file itself: a symbolic link
  // of that name, through which the file was created, is left alone.
  Closed close(RunEnd end, std::string_view tail) override {
    if (end == RunEnd::made_a_board_file) unlink_if_still(fd_, path_);
    bool written = end == RunEnd::made_a_board_file || write(tail.data(), tail.size());
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 && written ? Closed::done : Closed::failed;
  }

 private:
  int fd_;
  std::string path_;
};

// --- The file operations of a listing that replaces the outfile ------

// Errors of a rename that say the new file cannot take the outfile's place
// (a mount point, another file system), though the outfile may be written.
bool rename_refused(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM;
}

class PosixFiles : public ReplacementFiles {
 public:
  // `new_fd` is -1 where there is no new file, `outfile` -1 where the
  // outfile is not open yet; `old` is null for a new outfile.
  PosixFiles(int new_fd, std::string new_path, std::string final_path, const struct stat* old,
             int outfile)
      : new_fd_(new_fd),
        new_path_(std::move(new_path)),
        final_path_(std::move(final_path)),
        outfile_(outfile) {
    if (old) old_ = *old;
    if (new_fd_ >= 0) remove_on_signal(new_fd_, new_path_);
  }
  ~PosixFiles() override {
    remove_new();
    close_outfile();
  }

  FileResult write_new(const char* bytes, std::size_t size) override {
    if (write_all(new_fd_, bytes, size)) {
      written_ += static_cast<off_t>(size);
      return FileResult::done;
    }
    return result_of_write(errno);
  }

  FileResult sync_new() override {
    if (fsync(new_fd_) == 0 || errno == EINVAL || errno == EROFS) return FileResult::done;
    return FileResult::failed;
  }

  // The old listing's owner and group, then its extended attributes (its
  // ACL entries among them).
  FileResult give_new_the_owner() override {
    struct stat made;
    if (fstat(new_fd_, &made) != 0) return FileResult::failed;
    if ((made.st_uid != old_.st_uid || made.st_gid != old_.st_gid) &&
        fchown(new_fd_, old_.st_uid, old_.st_gid) != 0) {
      return FileResult::refused;
    }
    return give_new_the_attributes();
  }

  // Bits the file has already are not set again, which a file system of
  // fixed permissions would refuse.
  FileResult give_new_the_mode() override {
    struct stat made;
    if (fstat(new_fd_, &made) != 0) return FileResult::failed;
    mode_t mode = old_.st_mode & 07777;
    if ((made.st_mode & 07777) == mode) return FileResult::done;
    return fchmod(new_fd_, mode) == 0 ? FileResult::done : FileResult::failed;
  }

  // The rename replaces whatever the name now stands for: only the outfile
  // that was checked against the board's files. From the rename on, a
  // signal leaves the new file for the next run to remove, rather than
  // removing a name renamed away.
  FileResult rename_new() override {
    if (old_.st_nlink != 0) {
      struct stat named;
      if (lstat(final_path_.c_str(), &named) != 0 || !same_file(named, old_)) {
        return FileResult::failed;
      }
    }
    keep_on_signal();
    if (old_.st_nlink == 0) return take_new_name();
    if (rename(new_path_.c_str(), final_path_.c_str()) == 0) return FileResult::done;
    int error = errno;
    remove_on_signal(new_fd_, new_path_);
    if (rename_refused(error)) return FileResult::refused;
    return error == ENOSPC || error == EDQUOT ? FileResult::no_room : FileResult::failed;
  }

  bool outfile_was_held() const override { return held_; }

  void empty_new() override {
    if (new_fd_ >= 0) (void)!ftruncate(new_fd_, 0);
  }

  // A new file that cannot be removed (a directory that only takes new
  // names) gives its room back at least.
  void remove_new() override {
    if (new_fd_ < 0) return;
    keep_on_signal();
    if (!unlink_if_still(new_fd_, new_path_)) (void)!ftruncate(new_fd_, 0);
    close_new();
  }

  void close_new() override {
    if (new_fd_ < 0) return;
    keep_on_signal();
    ::close(new_fd_);
    new_fd_ = -1;
  }

  // The lock first, then the name checked again: a run that renamed over
  // the name in the moment between has left this file behind.
  FileResult open_outfile() override {
    if (outfile_ >= 0) return FileResult::done;
    int fd = open_retrying(final_path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0);
    if (fd < 0) return FileResult::failed;
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || !same_file(opened, old_) || lock_exclusively(fd) == Lock::busy ||
        lstat(final_path_.c_str(), &named) != 0 || !same_file(named, opened)) {
      ::close(fd);
      return FileResult::failed;
    }
    outfile_ = fd;
    return FileResult::done;
  }

  // The blocks are allocated beyond the outfile's end without changing
  // its size; where the file system cannot, its free room is counted.
  FileResult reserve_outfile(std::uint64_t size) override {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur) {
      return FileResult::no_room;
    }
    if (size == 0) return FileResult::done;
#if defined(FALLOC_FL_KEEP_SIZE)
    int error =
        fallocate(outfile_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
#else
    int error = EOPNOTSUPP;
#endif
    if (error == 0) return FileResult::done;
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) return FileResult::no_room;
    if (error != EOPNOTSUPP && error != ENOSYS) return FileResult::failed;
    return counted_room(size);
  }

  FileResult write_outfile(const char* bytes, std::size_t size) override {
    return write_all(outfile_, bytes, size) ? FileResult::done : FileResult::failed;
  }

  FileResult copy_new_to_outfile(std::uint64_t size) override {
    constexpr std::size_t kPiece = 64 * 1024;
    std::unique_ptr<char[]> piece(new (std::nothrow) char[kPiece]);
    if (!piece) return FileResult::failed;
    for (off_t at = 0; static_cast<std::uint64_t>(at) < size;) {
      ssize_t got = pread(new_fd_, piece.get(), kPiece, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !write_all(outfile_, piece.get(), static_cast<std::size_t>(got), at)) {
        return FileResult::failed;
      }
      at += got;
    }
    return lseek(outfile_, static_cast<off_t>(size), SEEK_SET) < 0 ? FileResult::failed
                                                                   : FileResult::done;
  }

  // The descriptor's offset is where the bytes written over the outfile end.
  FileResult end_outfile() override {
    off_t end = lseek(outfile_, 0, SEEK_CUR);
    bool cut = end >= 0 && ftruncate(outfile_, end) == 0;
    int fd = outfile_;
    outfile_ = -1;
    return ::close(fd) == 0 && cut ? FileResult::done : FileResult::failed;
  }

  void close_outfile() override {
    if (outfile_ < 0) return;
    ::close(outfile_);
    outfile_ = -1;
  }

  void hold_ending_signals() override {
    hold_signals();
  }
  void end_held_signals() override {
    end_by_held_signal();
  }

  // A MiB at a time: the fsync then waits for little more than the last
  // MiB. Only SYNC_FILE_RANGE_WRITE, which starts the writes and waits for
  // none, and leaves any error of them for the fsync to report.
  void start_writeback() {
#if defined(SYNC_FILE_RANGE_WRITE)
    constexpr off_t kWritebackBytes = 1024 * 1024;
    if (new_fd_ < 0 || written_ - written_back_ < kWritebackBytes) return;
    (void)sync_file_range(new_fd_, written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
#endif
  }

 private:
  // Refused where one cannot be set: the listing is then written in place,
  // and keeps them. Those the system gives every file by itself
  // (security.*, a label) are left to it.
  FileResult give_new_the_attributes() {
    const char* path = final_path_.c_str();
    ssize_t size = llistxattr(path, nullptr, 0);
    if (size <= 0) return size == 0 || errno == ENOTSUP ? FileResult::done : FileResult::refused;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = llistxattr(path, names.data(), names.size());
    if (size < 0) return FileResult::refused;
    names.resize(static_cast<std::size_t>(size));
    std::string value;
    for (std::size_t at = 0, end; at < names.size(); at = end + 1) {
      end = names.find('\0', at);
      if (end == std::string::npos) end = names.size();
      const char* name = names.c_str() + at;
      ssize_t length = lgetxattr(path, name, nullptr, 0);
      if (length >= 0) value.resize(static_cast<std::size_t>(length));
      if (length >= 0) length = lgetxattr(path, name, value.data(), value.size());
      if (length < 0) return FileResult::refused;
      if (fsetxattr(new_fd_, name, value.data(), static_cast<std::size_t>(length), 0) != 0 &&
          std::strncmp(name, "security.", 9) != 0) {
        return FileResult::refused;
      }
    }
    return FileResult::done;
  }

  // A new outfile's name, taken only while no file has it: one that
  // appeared there during the run (another run's listing, a user's file)
  // is never replaced, and the run stops as if it had been there from the
  // start. Where the file system cannot rename so, a second name made with
  // link() is as exclusive, and the new file's own name then goes; the
  // ending signals wait between the two, so that they leave no file of
  // two names. A file system that can do neither fails the run, and the
  // new file goes.
  FileResult take_new_name() {
    int error;
    if (renameat2(AT_FDCWD, new_path_.c_str(), AT_FDCWD, final_path_.c_str(), RENAME_NOREPLACE) ==
        0) {
      return FileResult::done;
    }
    error = errno;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
      hold_signals();
      error = link(new_path_.c_str(), final_path_.c_str()) == 0 ? 0 : errno;
      if (error == 0) unlink(new_path_.c_str());
      if (error != 0) remove_on_signal(new_fd_, new_path_);
      end_by_held_signal();
      if (error == 0) return FileResult::done;
    } else {
      remove_on_signal(new_fd_, new_path_);
    }
    held_ = error == EEXIST;
    return FileResult::failed;
  }

  // The outfile's own blocks and the room the file system has free for
  // this user, where no room can be set aside: enough for the listing, or
  // the run writes nothing over the outfile.
  FileResult counted_room(std::uint64_t size) {
    struct statvfs disk;
    struct stat st;
    if (fstatvfs(outfile_, &disk) != 0 || fstat(outfile_, &st) != 0) return FileResult::failed;
    std::uint64_t block = disk.f_frsize ? disk.f_frsize : disk.f_bsize;
    std::uint64_t free_blocks = geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    std::uint64_t room = static_cast<std::uint64_t>(st.st_blocks) * 512 + free_blocks * block;
    // A block for every 1,024 of the listing's own, for the file system's
    // records of where they are.
    std::uint64_t needed = size + (size / block / 1024 + 2) * block;
    return room >= needed ? FileResult::done : FileResult::no_room;
  }

  int new_fd_;
  std::string new_path_;
  std::string final_path_;
  struct stat old_ {};  // st_nlink 0: no outfile
  int outfile_;         // opened at its start, and only written from there on
  // Bytes written to the new file, and of those the ones its writeback
  // was started for.
  off_t written_ = 0;
  off_t written_back_ = 0;
  bool held_ = false;  // a new outfile's name was taken during the run
};

// The listing of the policy, with the host's hint for the writeback.
class ReplacingListing : public ListingFile {
 public:
  ReplacingListing(std::unique_ptr<PosixFiles> files, Replacement way)
      : files_(files.get()), replacement_(std::move(files), way) {}

  bool write(const char* bytes, std::size_t size) override {
    return replacement_.write(bytes, size);
  }
  Closed close(RunEnd end, std::string_view tail) override { return replacement_.close(end, tail); }
  void start_writeback() override {
    if (replacement_.writes_new_file()) files_->start_writeback();
  }

 private:
  PosixFiles* files_;  // owned by replacement_
  ListingReplacement replacement_;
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

// The new file's name (host/new_file_name.h), of at most the 255 bytes
// every common file system takes in a name.
std::string new_file_name(const std::string& final_path) {
  return host::new_file_name<char>(final_path, "/", 255);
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

// Removes a leftover of this user's at the new file's name: a file of one
// name that no run holds. Another user's file there, or a second name of
// any file (a board file's), is never removed: not_ours, or held where a
// run holds it.
enum class Leftover { removed, held, not_ours };
Leftover remove_leftover(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? Leftover::removed : Leftover::not_ours;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
    return new_file_is_held(path) ? Leftover::held : Leftover::not_ours;
  }
  int other = open_to_lock(path);
  if (other < 0) {
    if (errno == ENOENT) return Leftover::removed;
    // Even write-only refused (mode 0000): the kernel's table of locks tells.
    if ((errno != EACCES && errno != EPERM) || locked_per_kernel(st)) return Leftover::held;
    struct stat again;
    if (lstat(path.c_str(), &again) == 0 && same_file(again, st)) unlink(path.c_str());
    return Leftover::removed;
  }
  struct stat opened;
  Lock lock =
      fstat(other, &opened) == 0 && same_file(opened, st) ? lock_exclusively(other) : Lock::held;
  if (lock == Lock::held) unlink_if_still(other, path);
  ::close(other);
  if (lock == Lock::busy) return Leftover::held;
  return lock == Lock::held ? Leftover::removed : Leftover::not_ours;
}

// Creates the new file, exclusively (readable too, for copying its bytes
// into the outfile where it cannot take its place), and locks it for as
// long as the run writes it, which tells a leftover of a run that was
// killed from the file of a run still writing: a leftover of our own is
// removed and made anew, a file another run holds is not touched. On a
// file system that keeps no locks the new file is made without one.
Claim claim_new_file(const std::string& path, mode_t mode, int& fd) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) {
      if (lock_exclusively(fd) == Lock::busy) {
        // Another run took it for a leftover in the moment between, or is
        // testing it as another user's file, which leaves it: the file is
        // this run's to remove, while its name still leads to it.
        unlink_if_still(fd, path);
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
    Leftover leftover = remove_leftover(path);
    if (leftover == Leftover::held) return Claim::busy;
    if (leftover == Leftover::not_ours) return Claim::impossible;
  }
  return Claim::impossible;
}

// The existing regular outfile `fd`, written in place once no other run
// writes it (one writing in place holds the outfile's lock, one writing
// beside it the new file's; a leftover of this user's there goes) and
// once its name is known to lead still to the file locked. It is only
// counted until the run is complete.
CreatedListing write_in_place(int fd, std::string_view name, const std::string& final_path) {
  CreatedListing created{};
  struct stat named;
  if (lock_exclusively(fd) == Lock::busy ||
      (!final_path.empty() && remove_leftover(new_file_name(final_path)) == Leftover::held) ||
      fstat(fd, &created.made) != 0 || stat(std::string(name).c_str(), &named) != 0 ||
      !same_file(named, created.made) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return {};
  }
  auto files = std::make_unique<PosixFiles>(-1, std::string(), final_path, &created.made, fd);
  created.file = std::make_unique<ReplacingListing>(std::move(files), Replacement::in_place);
  return created;
}

// A FIFO, a device, anything else that is no regular file: written as it
// is, from the start.
CreatedListing write_into(int fd, std::string_view name) {
  CreatedListing created{};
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
  auto files = std::make_unique<PosixFiles>(fd, path, final_path, old, -1);
  created.file = std::make_unique<ReplacingListing>(
      std::move(files), old ? Replacement::beside : Replacement::new_outfile);
  return created;
}

// An existing outfile, opened for writing as writing it in place needs:
// replaced where it is a regular file with one name that a new file can
// take the place of, else written in place.
CreatedListing replace_existing(int outfile, std::string_view name) {
  struct stat existing;
  std::string final_path;
  if (fstat(outfile, &existing) != 0 || !S_ISREG(existing.st_mode)) {
    return write_into(outfile, name);
  }
  if (!final_name(name, final_path)) final_path.clear();
  struct stat named;
  bool replace = !final_path.empty() && existing.st_nlink == 1 &&
                 lstat(final_path.c_str(), &named) == 0 && same_file(named, existing) &&
                 may_replace(final_path, existing);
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
// where no file can be made beside it, created in place, exclusively, and
// locked as an outfile written in place is.
CreatedListing create_new(std::string_view name) {
  std::string final_path;
  if (!final_name(name, final_path)) return {};
  std::string path = new_file_name(final_path);
  int fd = -1;
  // Made as any new file is, 0666 less the umask.
  Claim claim = claim_new_file(path, 0666, fd);
  if (claim == Claim::busy) return {};
  if (claim == Claim::made) return beside(fd, path, final_path, nullptr);
  int outfile = open_retrying(
      final_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (outfile < 0) return {};
  if (lock_exclusively(outfile) == Lock::busy || new_file_is_held(path)) {
    unlink_if_still(outfile, final_path);
    ::close(outfile);
    return {};
  }
  return write_into(outfile, final_path);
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
  if (name.empty()) return {};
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
