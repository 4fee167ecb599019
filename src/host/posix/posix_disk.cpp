// The Disk of a POSIX host.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "host/disk.h"
#include "host/posix/board_paths.h"
#include "host/posix/entry_index.h"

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

class PosixOutputFile : public OutputFile {
 public:
  PosixOutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write(const char* bytes, std::size_t size) override {
    while (size > 0) {
      ssize_t put = ::write(fd_, bytes, size);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      bytes += put;
      size -= static_cast<std::size_t>(put);
    }
    return true;
  }
  bool close() override {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  // Only the name of the file itself goes: a symbolic link of that name,
  // through which the file was created, is left alone.
  void remove() override {
    struct stat mine, named;
    if (fstat(fd_, &mine) == 0 && lstat(path_.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      unlink(path_.c_str());
    }
    close();
  }

 private:
  int fd_;
  std::string path_;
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
LocalDate date_of(bool has_birth, time_t birth, time_t modified) {
  LocalDate date;
  if (has_birth && to_local_date(birth, date)) return date;
  if (to_local_date(modified, date)) return date;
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
// gets its facts.
Found stat_entry(int directory_fd, const char* name, FileFacts& facts) {
#ifdef STATX_BTIME
  static bool statx_missing = false;
  if (!statx_missing) {
    struct statx sx;
    unsigned mask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
    if (statx(directory_fd, name, AT_STATX_SYNC_AS_STAT, mask, &sx) == 0) {
      if (!S_ISREG(sx.stx_mode)) return Found::something_else;
      bool has_birth =
          (sx.stx_mask & STATX_BTIME) && !(sx.stx_btime.tv_sec == 0 && sx.stx_btime.tv_nsec == 0);
      facts.size = static_cast<std::int64_t>(sx.stx_size);
      facts.date = date_of(has_birth, static_cast<time_t>(sx.stx_btime.tv_sec),
                           static_cast<time_t>(sx.stx_mtime.tv_sec));
      return Found::regular_file;
    }
    if (errno != ENOSYS) return missing(errno);
    statx_missing = true;
  }
#endif
  struct stat st;
  if (fstatat(directory_fd, name, &st, 0) != 0) return missing(errno);
  if (!S_ISREG(st.st_mode)) return Found::something_else;
  facts.size = static_cast<std::int64_t>(st.st_size);
  facts.date = date_of(false, 0, st.st_mtime);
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

class PosixDisk : public Disk {
 public:
  OpenedFile open_board_file(std::string_view stored_path) override {
    FoundPath found;
    Search search = resolve(stored_path, found);
    if (search != Search::found) return {nullptr, open_failure(search)};
    return open_found(found, listing_);
  }

  OpenedFile open_list_file(std::string_view stored_path) override {
    close_area();
    FoundPath found;
    Search search = resolve(stored_path, found);
    if (search != Search::found) return {nullptr, open_failure(search)};
    OpenedFile opened = open_found(found, listing_);
    if (opened.file) area_ = std::move(found.directory);
    return opened;
  }

  void close_area() override {
    area_ = DirectoryHandle();
    index_ = nullptr;
  }

  LookUp look_up(std::string_view name, FileFacts& facts) override {
    if (!area_.is_open() || name.size() >= sizeof name_buffer_) return LookUp::absent;
    if (index_) return look_up_with_index(name, facts);
    Found found = stat_entry(area_.fd(), c_name(name), facts);
    if (found != Found::nothing) return answer(found);

    index_ = &scanned_directories().names_of(area_.fd());
    if (index_->failed()) {
      index_ = nullptr;
      return LookUp::failed;
    }
    return look_up_other_spelling(name, facts);
  }

  // Opened without waiting: a FIFO with no reader cannot take the listing
  // (ENXIO). Past a file size limit a write fails instead of ending the
  // process with SIGXFSZ.
  std::unique_ptr<OutputFile> create_listing(std::string_view name) override {
    std::string path(name);
    signal(SIGXFSZ, SIG_IGN);
    int fd;
    do {
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      close(fd);
      return nullptr;
    }
    listing_ = {st.st_dev, st.st_ino, true};
    // The new file may have changed a directory that was scanned.
    scanned_directories().forget();
    return std::make_unique<PosixOutputFile>(fd, std::move(path));
  }

  bool output_exists(std::string_view output_name) override {
    struct stat st;
    return stat(std::string(output_name).c_str(), &st) == 0;
  }

  SameFile is_same_file(std::string_view output_name, std::string_view stored_path) override {
    struct stat output, board_file;
    if (stat(std::string(output_name).c_str(), &output) != 0) return SameFile::no;
    FoundPath found;
    Search search = resolve(stored_path, found);
    if (search == Search::failed) return SameFile::cannot_tell;
    if (search == Search::missing) return SameFile::no;
    if (fstatat(found.directory.fd(), found.name.c_str(), &board_file, 0) != 0) {
      return is_absent_error(errno) ? SameFile::no : SameFile::cannot_tell;
    }
    return same_file(output, board_file) ? SameFile::yes : SameFile::no;
  }

 private:
  // Every path is resolved here: resolving may scan directories, which
  // ends the life of the area's names taken from the scans.
  Search resolve(std::string_view stored_path, FoundPath& found) {
    index_ = nullptr;
    return find_board_path(stored_path, found);
  }

  const char* c_name(std::string_view name) {
    name.copy(name_buffer_, name.size());
    name_buffer_[name.size()] = '\0';
    return name_buffer_;
  }

  LookUp look_up_other_spelling(std::string_view name, FileFacts& facts) {
    std::string_view other = index_->find_other_spelling(name);
    return other.empty() ? LookUp::absent : stat_other(other, facts);
  }

  LookUp stat_other(std::string_view other, FileFacts& facts) {
    if (other.size() >= sizeof name_buffer_) return LookUp::absent;
    return answer(stat_entry(area_.fd(), c_name(other), facts));
  }

  // Once the area's names are known, a name spelled otherwise on disk (as
  // on a board copied from a DOS disk) costs one look-up, not a failed one
  // first. That gives the same file: where the spelling as listed could
  // still resolve, on a case-folding file system, it resolves to that very
  // name. A name the directory does not hold is still tried as listed, for
  // the names such file systems resolve without listing them.
  LookUp look_up_with_index(std::string_view name, FileFacts& facts) {
    std::string_view other;
    if (index_->find(name, other) == EntryIndex::Match::other_spelling) {
      return stat_other(other, facts);
    }
    return answer(stat_entry(area_.fd(), c_name(name), facts));
  }

  FileIdentity listing_;  // the file create_listing made
  DirectoryHandle area_;
  const EntryIndex* index_ = nullptr;  // the area's names, once an entry was missed
  char name_buffer_[256];
};

}  // namespace
}  // namespace posix

std::unique_ptr<Disk> make_real_disk() {
  return std::make_unique<posix::PosixDisk>();
}

}  // namespace host
