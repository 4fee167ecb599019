#include "host/posix/board_paths.h"

#include "host/posix/entry_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace host::posix {

namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

int open_directory_at(int parent_fd, const char* name) {
  return openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
}

// Follows the components from `base`; on success `found` holds the last
// component's directory and name.
bool walk(int base_fd, const std::vector<std::string>& components, FoundPath& found) {
  DirectoryHandle current(open_directory_at(base_fd, "."));
  if (!current.is_open()) return false;
  std::string match;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (!find_in_directory(current.fd(), components[i], match)) return false;
    DirectoryHandle next(open_directory_at(current.fd(), match.c_str()));
    if (!next.is_open()) return false;
    current = std::move(next);
  }
  if (!find_in_directory(current.fd(), components.back(), match)) return false;
  found.directory = std::move(current);
  found.name = match;
  return true;
}

bool same_directory(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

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
  fd_ = -1;
  return fd;
}

int compare_ignoring_case(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char ca = fold_ascii(static_cast<unsigned char>(a[i]));
    unsigned char cb = fold_ascii(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

BoardPath split_board_path(std::string_view stored_path) {
  BoardPath path;
  std::string_view rest = stored_path;
  bool drive = rest.size() >= 2 && rest[1] == ':' &&
               ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
  if (drive) rest.remove_prefix(2);
  path.rooted = drive || (!rest.empty() && is_separator(rest[0]));
  std::size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && is_separator(rest[at])) ++at;
    std::size_t end = at;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    if (end > at) path.components.emplace_back(rest.substr(at, end - at));
    at = end;
  }
  return path;
}

bool find_in_directory(int directory_fd, const std::string& name, std::string& match) {
  struct stat st;
  if (fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    match = name;
    return true;
  }
  if (errno != ENOENT) return false;

  std::string_view other = scanned_directories().names_of(directory_fd).find_other_spelling(name);
  if (other.empty()) return false;
  match = other;
  return true;
}

bool find_board_path(std::string_view stored_path, FoundPath& found) {
  BoardPath path = split_board_path(stored_path);
  if (path.components.empty()) return false;
  if (!path.rooted) return walk(AT_FDCWD, path.components, found);

  DirectoryHandle base(open_directory_at(AT_FDCWD, "."));
  while (base.is_open()) {
    if (walk(base.fd(), path.components, found)) return true;
    DirectoryHandle parent(open_directory_at(base.fd(), ".."));
    if (!parent.is_open() || same_directory(parent.fd(), base.fd())) return false;
    base = std::move(parent);
  }
  return false;
}

}  // namespace host::posix
