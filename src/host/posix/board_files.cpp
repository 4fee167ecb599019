/*
 * Turns a directory descriptor and a name into a reader that owns its descriptor, or into the
 * reason there is none. The file is opened first and then judged through the descriptor with
 * fstat, so the checks and the later reads concern the same file whatever happens to the name. A
 * search that ended without a file gets its reason from open_failure instead.
 */
#include "host/posix/board_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace host::posix {

namespace {

class PosixBoardFile : public BoardFile {
 public:
  explicit PosixBoardFile(int fd) : fd_(fd) {}
  ~PosixBoardFile() override { close(fd_); }
  // End of file is a success with `got` 0; an error also leaves `got` 0, so only the result tells
  // them apart.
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

}  // namespace

bool is_same_as(const FileIdentity& identity, const struct stat& st) {
  // An identity not known matches no file.
  return identity.known && identity.device == st.st_dev && identity.inode == st.st_ino;
}

OpenedFile open_found(const FoundPath& found, const FileIdentity& listing) {
  return open_found_in(found.directory.fd(), found.name, listing);
}

OpenedFile open_found_in(int directory_fd, const std::string& name, const FileIdentity& listing) {
  int fd;
  do {
    fd = openat(directory_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Asked first, because cannot_open does not know EMFILE or ENFILE and they would come out as
    // read_failed.
    if (is_out_of_descriptors(errno)) return {nullptr, OpenFailure::out_of_descriptors};
    return {nullptr, cannot_open(errno) ? OpenFailure::cannot_open : OpenFailure::read_failed};
  }
  struct stat st;
  OpenFailure failure = OpenFailure::none;
  if (fstat(fd, &st) != 0) {
    failure = OpenFailure::read_failed;
  } else if (!S_ISREG(st.st_mode)) {
    // openat has followed links by now, so a link to a directory is refused here.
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
  switch (search) {
    case Search::failed:
      return OpenFailure::read_failed;
    case Search::out_of_descriptors:
      return OpenFailure::out_of_descriptors;
    // `missing` lands here: a definite answer, unlike the two above.
    default:
      return OpenFailure::cannot_open;
  }
}

}  // namespace host::posix
