#include "host/posix/entry_index.h"

#include "host/posix/board_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace host::posix {

std::string_view EntryIndex::name_at(std::uint32_t offset) const {
  return std::string_view(names_.data() + offset);
}

void EntryIndex::build(int directory_fd) {
  clear();
  built_ = true;
  int scan_fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan_fd < 0) return;
  DIR* dir = fdopendir(scan_fd);
  if (!dir) {
    close(scan_fd);
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    offsets_.push_back(static_cast<std::uint32_t>(names_.size()));
    names_.append(entry->d_name, std::strlen(entry->d_name) + 1);
  }
  closedir(dir);
  // Case-insensitive order, and byte order among names equal ignoring case.
  std::sort(offsets_.begin(), offsets_.end(), [this](std::uint32_t a, std::uint32_t b) {
    std::string_view na = name_at(a), nb = name_at(b);
    int c = compare_ignoring_case(na, nb);
    return c != 0 ? c < 0 : na < nb;
  });
}

void EntryIndex::clear() {
  built_ = false;
  names_.clear();
  names_.shrink_to_fit();
  offsets_.clear();
  offsets_.shrink_to_fit();
}

std::vector<std::uint32_t>::const_iterator EntryIndex::first_equal(std::string_view name) const {
  return std::lower_bound(offsets_.begin(), offsets_.end(), name,
                          [this](std::uint32_t offset, std::string_view key) {
                            return compare_ignoring_case(name_at(offset), key) < 0;
                          });
}

std::string_view EntryIndex::find_other_spelling(std::string_view name) const {
  for (auto at = first_equal(name); at != offsets_.end(); ++at) {
    std::string_view candidate = name_at(*at);
    if (compare_ignoring_case(candidate, name) != 0) break;
    if (candidate != name) return candidate;
  }
  return {};
}

EntryIndex::Match EntryIndex::find(std::string_view name, std::string_view& other) const {
  other = {};
  for (auto at = first_equal(name); at != offsets_.end(); ++at) {
    std::string_view candidate = name_at(*at);
    if (compare_ignoring_case(candidate, name) != 0) break;
    if (candidate == name) return Match::exact;
    if (other.empty()) other = candidate;
  }
  return other.empty() ? Match::none : Match::other_spelling;
}

}  // namespace host::posix
