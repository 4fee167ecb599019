/*
 * Moves ownership of one descriptor between handles, with -1 for none.
 */
#include "host/posix/directory_handle.h"

#include <unistd.h>

namespace host::posix {

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

DirectoryHandle::~DirectoryHandle() {
  if (fd_ >= 0) close(fd_);
}

int DirectoryHandle::release() {
  int fd = fd_;
  // Cleared so that this handle's destructor leaves the descriptor open.
  fd_ = -1;
  return fd;
}

}  // namespace host::posix
