#include "host/posix/listing_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace host::posix {

namespace {

// --- A file of the run's own that an ending signal takes away ---------

// The path of the file to remove, or null. Read by the signal handler, so
// it is a plain pointer into a string that outlives its publication.
std::atomic<const char*> removed_on_signal{nullptr};

extern "C" void remove_and_end(int signal_number) {
  const char* path = removed_on_signal.exchange(nullptr);
  if (path) unlink(path);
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

void remove_on_signal(const std::string& path) {
  handle_ending_signals();
  removed_on_signal.store(path.c_str());
}

void keep_on_signal() {
  removed_on_signal.store(nullptr);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// --- The listing written in place ------------------------------------

class InPlaceListing : public OutputFile {
 public:
  InPlaceListing(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~InPlaceListing() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write(const char* bytes, std::size_t size) override { return write_all(fd_, bytes, size); }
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

class ReplacingListing : public OutputFile {
 public:
  ReplacingListing(int fd, std::string new_path, std::string final_path)
      : fd_(fd), new_path_(std::move(new_path)), final_path_(std::move(final_path)) {
    remove_on_signal(new_path_);
  }
  ~ReplacingListing() override {
    if (fd_ >= 0) remove();
  }
  bool write(const char* bytes, std::size_t size) override { return write_all(fd_, bytes, size); }

  // The listing takes its name only once its bytes are on the disk, so
  // that not even a power cut leaves a listing cut short under the name.
  bool close() override {
    bool stored = fsync(fd_) == 0 || errno == EINVAL || errno == EROFS;
    if (stored) {
      // From here a signal leaves the new file beside the listing, for the
      // next run to remove, rather than removing a name renamed away.
      keep_on_signal();
      stored = rename(new_path_.c_str(), final_path_.c_str()) == 0;
    }
    if (!stored) unlink_if_still(fd_, new_path_);
    keep_on_signal();
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 && stored;
  }
  // The outfile keeps what it held before the run.
  void remove() override {
    keep_on_signal();
    unlink_if_still(fd_, new_path_);
    ::close(fd_);
    fd_ = -1;
  }
  bool replaces_the_outfile() const override { return true; }

 private:
  int fd_;
  std::string new_path_;
  std::string final_path_;
};

// --- Finding where the listing goes ----------------------------------

// "dir/" of "dir/name", "" of "name".
std::string directory_part(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The name the listing finally takes: where `name` is a symbolic link, the
// file it leads to, followed link by link, also where the last one
// dangles. False for links that loop or cannot be read.
bool final_name(std::string_view name, std::string& path) {
  path.assign(name);
  for (int links = 0; links < 40; ++links) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t got = readlink(path.c_str(), target.data(), target.size());
    if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(got));
    path = target[0] == '/' ? target : directory_part(path) + target;
  }
  return false;
}

// The new file's name: beside the listing, telling a sysop what it is, and
// never the name of a board file (CONFIG.BBS, FILEAREA.BBS, KESTRANO.BBS).
std::string new_file_name(const std::string& final_path) {
  return final_path + ".dorvanex-tmp";
}

// Whether a file renamed over `final_path` would take its place: not in a
// directory with the sticky bit, where only the owner of the file or of
// the directory may, nor over a file mounted there on its own.
bool may_replace(const std::string& final_path, const struct stat& existing) {
  std::string directory = directory_part(final_path);
  struct stat st;
  if (stat(directory.empty() ? "." : directory.c_str(), &st) != 0) return false;
  if (st.st_dev != existing.st_dev) return false;
  uid_t me = geteuid();
  return !(st.st_mode & S_ISVTX) || me == 0 || existing.st_uid == me || st.st_uid == me;
}

enum class Claim { made, busy, impossible };

// Creates the new file, exclusively, and locks it for as long as the run
// writes it, which tells a leftover of a run that was killed from the file
// of a run still writing: a leftover of our own is removed and made anew,
// a file another run holds is not touched.
Claim claim_new_file(const std::string& path, mode_t mode, int& fd) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) {
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
    if (fstat(other, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      ::close(other);
      return Claim::impossible;
    }
    if (flock(other, LOCK_EX | LOCK_NB) != 0) {
      ::close(other);
      return errno == EWOULDBLOCK ? Claim::busy : Claim::impossible;
    }
    unlink_if_still(other, path);
    ::close(other);
  }
  return Claim::impossible;
}

// The new listing beside the outfile, with the permission bits and, where
// the run may set it, the owner of the listing it replaces. Null with
// `busy` unset where it cannot be made there.
std::unique_ptr<OutputFile> make_beside(const std::string& final_path, const struct stat* existing,
                                        bool& busy, struct stat& made) {
  busy = false;
  if (existing && !may_replace(final_path, *existing)) return nullptr;
  std::string path = new_file_name(final_path);
  int fd = -1;
  Claim claim = claim_new_file(path, existing ? 0600 : 0666, fd);
  if (claim != Claim::made) {
    busy = claim == Claim::busy;
    return nullptr;
  }
  if (existing) {
    if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      (void)!fchown(fd, static_cast<uid_t>(-1), existing->st_gid);
    }
    (void)!fchmod(fd, existing->st_mode & 07777);
  }
  if (fstat(fd, &made) != 0) {
    unlink_if_still(fd, path);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<ReplacingListing>(fd, std::move(path), final_path);
}

// Opened without waiting: a FIFO with no reader cannot take the listing
// (ENXIO).
std::unique_ptr<OutputFile> open_in_place(std::string_view name, struct stat& made) {
  std::string path(name);
  int fd = open_retrying(path.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return nullptr;
  if (fstat(fd, &made) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InPlaceListing>(fd, std::move(path));
}

}  // namespace

// Past a file size limit a write fails instead of ending the process with
// SIGXFSZ, and a reader that goes away fails a write instead of ending it
// with SIGPIPE.
CreatedListing create_listing_file(std::string_view name) {
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  CreatedListing created{};
  std::string final_path;
  struct stat existing;
  bool exists = stat(std::string(name).c_str(), &existing) == 0;
  // A file with other hard links is written in place, so that every name
  // shows the new listing; so is a FIFO, a device and all but a regular
  // file. The final name must lead to the very file the outfile names.
  bool replace = final_name(name, final_path);
  if (replace && exists) {
    struct stat named;
    replace = S_ISREG(existing.st_mode) && existing.st_nlink == 1 &&
              lstat(final_path.c_str(), &named) == 0 && same_file(named, existing);
  }
  if (replace) {
    bool busy = false;
    created.file = make_beside(final_path, exists ? &existing : nullptr, busy, created.made);
    if (created.file || busy) return created;
  }
  created.file = open_in_place(name, created.made);
  return created;
}

bool ReservedListingName::reserve(std::string_view name) {
  release();
  if (!final_name(name, path_)) return false;
  fd_ = open_retrying(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0) return false;
  remove_on_signal(path_);
  return true;
}

void ReservedListingName::release() {
  if (fd_ < 0) return;
  keep_on_signal();
  unlink_if_still(fd_, path_);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace host::posix
