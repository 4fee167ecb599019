#include "host/posix/board_paths.h"

#include "host/posix/entry_index.h"
#include "host/posix/scanned_directories.h"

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

// What an error of opening a directory says of the search.
Search search_of_open_error(int error) {
  if (is_out_of_descriptors(error)) return Search::out_of_descriptors;
  return is_absent_error(error) ? Search::missing : Search::failed;
}

// The directory `name` in `parent_fd`; `missing` when it is no directory
// for us.
Search open_directory(int parent_fd, const char* name, DirectoryHandle& directory) {
  directory = DirectoryHandle(open_directory_at(parent_fd, name));
  if (directory.is_open()) return Search::found;
  return search_of_open_error(errno);
}

// A base of a rooted path, which exists: failing to open it is never a
// missing path.
Search open_base(int parent_fd, const char* name, DirectoryHandle& directory) {
  directory = DirectoryHandle(open_directory_at(parent_fd, name));
  if (directory.is_open()) return Search::found;
  return is_out_of_descriptors(errno) ? Search::out_of_descriptors : Search::failed;
}

// Follows the components but the last from `base`, to the directory that
// should hold the last.
Search walk_to_last(int base_fd, const std::vector<std::string>& components,
                    DirectoryHandle& current, ScannedDirectories& scans) {
  Search search = open_directory(base_fd, ".", current);
  std::string match;
  for (std::size_t i = 0; search == Search::found && i + 1 < components.size(); ++i) {
    search = find_in_directory(current.fd(), components[i], match, &scans);
    DirectoryHandle next;
    if (search == Search::found) search = open_directory(current.fd(), match.c_str(), next);
    current = std::move(next);
  }
  return search;
}

bool is_directory_of(int directory_fd, const NewFile* file) {
  struct stat st;
  return file && fstat(directory_fd, &st) == 0 && st.st_dev == file->device &&
         st.st_ino == file->inode;
}

// Whether the board would take `file` for the last component, were it made
// in the directory that should hold it: the exact spelling wins, else the
// first match in byte order (`match` is the one there now, if any).
bool would_take(const NewFile& file, const std::string& stored, Search search,
                const std::string& match) {
  if (!equal_ignoring_case(file.name, stored)) return false;
  if (file.name == stored || search == Search::missing) return true;
  return match != stored && file.name < match;
}

// Follows the components from `base`; when found, `found` holds the last
// component's directory and name. With a `file` that is not made yet, a
// path that would lead to it is found too, with `found.name` its name.
Search walk(int base_fd, const std::vector<std::string>& components, FoundPath& found,
            ScannedDirectories& scans, const NewFile* file = nullptr,
            const CheckFindings* findings = nullptr) {
  DirectoryHandle current;
  Search search = walk_to_last(base_fd, components, current, scans);
  std::string match;
  OtherSpelling other;
  other.from_check = findings;
  if (search == Search::found) {
    search = find_in_directory(current.fd(), components.back(), match, &scans, &other);
  }
  if (!unknown(search) && is_directory_of(current.fd(), file) &&
      would_take(*file, components.back(), search, match)) {
    match = file->name;
    search = Search::found;
  }
  if (search != Search::found) return search;
  found.directory = std::move(current);
  found.name = match;
  found.names_folded = other.names_folded;
  return Search::found;
}

bool same_directory(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The bases of a rooted path, the current directory and each parent up to
// the root, one after the other: `search_under(base_fd)` for each until it
// finds the path or can no longer tell that it is missing.
template <typename SearchUnder>
Search under_each_base(SearchUnder search_under) {
  DirectoryHandle base;
  Search opened = open_base(AT_FDCWD, ".", base);
  if (opened != Search::found) return opened;
  while (true) {
    Search search = search_under(base.fd());
    if (search != Search::missing) return search;
    DirectoryHandle parent;
    opened = open_base(base.fd(), "..", parent);
    if (opened != Search::found) return opened;
    if (same_directory(parent.fd(), base.fd())) return Search::missing;
    base = std::move(parent);
  }
}

}  // namespace

namespace {

// A rooted path is searched for under one base after the other; a base
// that cannot be read ends the search, as the path might be there. So does
// a base that cannot be opened: the current directory and every parent
// exist, so that failing to open one (no descriptor left, say) never means
// that the path is missing.
Search find_path(std::string_view stored_path, FoundPath& found, ScannedDirectories& scans,
                 const NewFile* file, const CheckFindings* findings) {
  BoardPath path = split_board_path(stored_path);
  if (path.components.empty()) return Search::missing;
  if (!path.rooted) return walk(AT_FDCWD, path.components, found, scans, file, findings);
  return under_each_base(
      [&](int base_fd) { return walk(base_fd, path.components, found, scans, file, findings); });
}

}  // namespace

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

bool is_absent_error(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EACCES:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool is_out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

Search find_in_directory(int directory_fd, const std::string& name, std::string& match,
                         ScannedDirectories* scans, OtherSpelling* spelling) {
  struct stat st;
  if (fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    match = name;
    return Search::found;
  }
  if (errno != ENOENT) return is_absent_error(errno) ? Search::missing : Search::failed;
  if (spelling && spelling->from_check) {
    if (const CheckFinding* finding = spelling->from_check->find(directory_fd, name)) {
      match = finding->name;
      spelling->names_folded = finding->names_folded;
      return Search::found;
    }
  }
  if (!scans) {
    if (!spelling) return find_other_spelling_in(directory_fd, name, match);
    spelling->read = about_to_read(directory_fd, spelling->directory);
    return find_other_spelling_in(directory_fd, name, match, &spelling->names_folded);
  }

  const EntryIndex& names = scans->names_of(directory_fd);
  if (names.failed()) {
    return names.out_of_descriptors() ? Search::out_of_descriptors : Search::failed;
  }
  std::string_view other = names.find_other_spelling(name);
  if (other.empty()) return Search::missing;
  match = other;
  return Search::found;
}

Search find_board_path(std::string_view stored_path, FoundPath& found, ScannedDirectories& scans,
                       const NewFile* file) {
  return find_path(stored_path, found, scans, file, nullptr);
}

Search find_list_file(std::string_view stored_path, FoundPath& found, ScannedDirectories& scans,
                      const CheckFindings& findings) {
  return find_path(stored_path, found, scans, nullptr, &findings);
}

Search find_board_path_directory(std::string_view stored_path, FoundPath& found, bool& rooted,
                                 ScannedDirectories& scans) {
  BoardPath path = split_board_path(stored_path);
  rooted = path.rooted;
  if (path.components.empty()) return Search::missing;
  found.name = path.components.back();
  if (!path.rooted) return walk_to_last(AT_FDCWD, path.components, found.directory, scans);
  // Under one base after the other until the directories are there, as
  // find_board_path goes on past a base that lacks them: on a board whose
  // files are beside its home, under the home's parent.
  return under_each_base(
      [&](int base_fd) { return walk_to_last(base_fd, path.components, found.directory, scans); });
}

}  // namespace host::posix
