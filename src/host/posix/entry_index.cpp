#include "host/posix/entry_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "host/posix/board_paths.h"

namespace host::posix {

namespace {

// FNV-1a over the folded bytes: names equal ignoring case hash alike.
std::uint32_t folded_hash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (char c : name) {
    hash ^= fold_ascii(static_cast<unsigned char>(c));
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

struct dirent* (*read_directory_entry)(DIR* dir) = readdir;

namespace {

enum class NamesRead { whole, unreadable, failed, out_of_descriptors, stopped };

// The C library allocates the buffer a scan reads into with malloc, which
// fails without asking the program's new-handler: it is asked here, as
// operator new would ask it, so that where the run's owner holds parts on
// this thread one is given back and the buffer tried again. Memory that
// still runs out is no read error, and the run says which it was. Null
// for a read error; `scan_fd` is then closed.
DIR* open_scan(int scan_fd) {
  while (true) {
    DIR* dir = fdopendir(scan_fd);
    if (dir) return dir;
    int error = errno;
    std::new_handler handler = std::get_new_handler();
    if (error == ENOMEM && handler) {
      try {
        handler();
        continue;
      } catch (...) {
        close(scan_fd);
        throw;
      }
    }
    close(scan_fd);
    if (error == ENOMEM) throw std::bad_alloc();
    return nullptr;
  }
}

// Hands every name of the directory to take(name), in directory order,
// until take returns false (`stopped`). A directory we may not read is
// `unreadable`: it has no names for us.
template <typename Take>
NamesRead read_names(int directory_fd, Take take) {
  int scan_fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan_fd < 0) {
    if (is_out_of_descriptors(errno)) return NamesRead::out_of_descriptors;
    return is_absent_error(errno) ? NamesRead::unreadable : NamesRead::failed;
  }
  // Closed also when memory runs out while the names are taken.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(open_scan(scan_fd), closedir);
  if (!dir) return NamesRead::failed;
  while (true) {
    errno = 0;
    struct dirent* entry = read_directory_entry(dir.get());
    if (!entry) {
      // The end of the names, or a read error: only errno tells them apart.
      // A read cut by a signal is made again, from where it stood.
      if (errno == EINTR) continue;
      if (errno == ENOMEM) throw std::bad_alloc();
      return errno != 0 ? NamesRead::failed : NamesRead::whole;
    }
    if (!take(std::string_view(entry->d_name))) return NamesRead::stopped;
  }
}

}  // namespace

// A hash table on the folded names: built in one pass over the directory
// and searched with a hash and a comparison or two per entry.
void EntryIndex::build(int directory_fd, std::size_t most_names) {
  clear();
  built_ = true;
  NamesRead read = read_names(directory_fd, [this, most_names](std::string_view name) {
    if (count_ == most_names) return false;
    add(name);
    return true;
  });
  out_of_descriptors_ = read == NamesRead::out_of_descriptors;
  failed_ = read == NamesRead::failed || out_of_descriptors_;
  cut_short_ = read == NamesRead::stopped;
  std::size_t capacity = 16;
  while (capacity < 2 * count_) capacity *= 2;
  table_.assign(capacity, 0);
  for (std::uint32_t i = 0; i < count_; ++i) insert(i);
}

// A name never spans two blocks: one that does not fit in what is left of
// the last block starts a new one.
void EntryIndex::add(std::string_view name) {
  static_assert(sizeof(dirent::d_name) <= kNameUnit, "a name must fit in a block");
  Place entry_at = place_of(count_, kEntryUnit);
  if (entry_at.block == entry_blocks_.size()) {
    auto block = std::make_unique_for_overwrite<Name[]>(block_size(entry_at.block, kEntryUnit));
    entry_blocks_.push_back(std::move(block));
  }
  Place name_at = place_of(name_bytes_, kNameUnit);
  std::size_t room = block_size(name_at.block, kNameUnit) - name_at.at;
  if (name.size() > room) {
    name_bytes_ += room;
    name_at = {name_at.block + 1, 0};
  }
  if (name_at.block == name_blocks_.size()) {
    auto block = std::make_unique_for_overwrite<char[]>(block_size(name_at.block, kNameUnit));
    name_blocks_.push_back(std::move(block));
  }
  std::memcpy(name_blocks_[name_at.block].get() + name_at.at, name.data(), name.size());
  entry_blocks_[entry_at.block][entry_at.at] = {static_cast<std::uint32_t>(name_bytes_),
                                                static_cast<std::uint32_t>(name.size()),
                                                folded_hash(name)};
  name_bytes_ += name.size();
  ++count_;
}

Search find_other_spelling_in(int directory_fd, std::string_view name, std::string& match,
                              bool* names_folded) {
  bool matched = false;
  bool folded = true;
  NamesRead read = read_names(directory_fd, [&](std::string_view candidate) {
    if (folded && names_folded) {
      for (char c : candidate) folded = folded && !(c >= 'A' && c <= 'Z');
    }
    if (candidate == name || !equal_ignoring_case(candidate, name)) return true;
    if (!matched || candidate < match) match.assign(candidate);
    matched = true;
    return true;
  });
  if (read == NamesRead::failed) return Search::failed;
  if (read == NamesRead::out_of_descriptors) return Search::out_of_descriptors;
  if (names_folded) *names_folded = folded && read == NamesRead::whole;
  return matched ? Search::found : Search::missing;
}

const EntryIndex& EntryIndex::unread_for_want_of_descriptors() {
  static const EntryIndex unread = [] {
    EntryIndex names;
    names.built_ = true;
    names.failed_ = true;
    names.out_of_descriptors_ = true;
    names.table_.assign(16, 0);
    return names;
  }();
  return unread;
}

// Names equal ignoring case share a hash, so any name alike to this one
// lies in the run it is added to.
void EntryIndex::insert(std::uint32_t number) {
  std::size_t mask = table_.size() - 1;
  const Name& added = entry(number);
  std::size_t at = added.hash & mask;
  for (; table_[at] != 0; at = (at + 1) & mask) {
    const Name& other = entry(table_[at] - 1);
    if (other.hash == added.hash && other.length == added.length &&
        equal_ignoring_case(name_of(other), name_of(added))) {
      names_alike_ = true;
    }
  }
  table_[at] = number + 1;
}

void EntryIndex::clear() {
  built_ = false;
  failed_ = false;
  out_of_descriptors_ = false;
  cut_short_ = false;
  names_alike_ = false;
  count_ = 0;
  name_bytes_ = 0;
  entry_blocks_.clear();
  entry_blocks_.shrink_to_fit();
  name_blocks_.clear();
  name_blocks_.shrink_to_fit();
  table_.clear();
  table_.shrink_to_fit();
}

template <typename Visit>
void EntryIndex::scan_equal(std::string_view name, Visit visit) const {
  if (table_.empty()) return;
  std::uint32_t hash = folded_hash(name);
  std::size_t mask = table_.size() - 1;
  // Names equal ignoring case share a hash, so all of them lie in this run.
  for (std::size_t at = hash & mask; table_[at] != 0; at = (at + 1) & mask) {
    const Name& found = entry(table_[at] - 1);
    if (found.hash != hash || found.length != name.size()) continue;
    std::string_view candidate = name_of(found);
    if (candidate == name || equal_ignoring_case(candidate, name)) visit(candidate);
  }
}

EntryIndex::Match EntryIndex::find(std::string_view name, std::string_view& other) const {
  other = {};
  bool exact = false;
  scan_equal(name, [&](std::string_view candidate) {
    if (candidate == name) {
      exact = true;
    } else if (other.empty() || candidate < other) {
      other = candidate;
    }
  });
  if (exact) return Match::exact;
  return other.empty() ? Match::none : Match::other_spelling;
}

std::string_view EntryIndex::find_other_spelling(std::string_view name) const {
  std::string_view other;
  find(name, other);
  return other;
}

}  // namespace host::posix
