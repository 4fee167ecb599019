// The names of one area directory, for matching ignoring ASCII case.
// Built the first time an entry is not found by its exact spelling.
#pragma once

#include <dirent.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/posix/board_paths.h"

namespace host::posix {

class EntryIndex {
 public:
  static constexpr std::size_t kAllNames = SIZE_MAX;
  // Reads the directory's names. A directory we may not read gives no
  // names; one whose reading fails part-way has failed(). Reading stops
  // once `most_names` names are read and another follows: the index is
  // then cut short, and of no use.
  void build(int directory_fd, std::size_t most_names = kAllNames);
  void clear();
  bool built() const { return built_; }
  bool failed() const { return failed_; }
  // A failed scan that found no descriptor left to open the directory.
  bool out_of_descriptors() const { return out_of_descriptors_; }
  // The names of a scan that could not be made for want of a descriptor.
  static const EntryIndex& unread_for_want_of_descriptors();
  bool whole() const { return built_ && !failed_ && !cut_short_; }
  // Whether no two of the names are equal ignoring case: then a name that
  // is found in some spelling is found in the only one there is.
  bool unique_ignoring_case() const { return whole() && !names_alike_; }

  // The first name in byte order that equals `name` ignoring case and is
  // not spelled exactly like it; empty when there is none.
  std::string_view find_other_spelling(std::string_view name) const;

  // Whether the directory holds `name` as spelled, only spelled otherwise
  // (`other` is then find_other_spelling's answer), or not at all.
  enum class Match { none, exact, other_spelling };
  Match find(std::string_view name, std::string_view& other) const;

 private:
  struct Name {
    std::uint32_t offset;  // of its first byte in the blocks of names
    std::uint32_t length;
    std::uint32_t hash;  // of the name ignoring case
  };
  // The entries and the bytes of the names are kept in blocks of a fixed
  // size, each allocated once and never moved: a scan then needs the
  // memory its names take, whatever holes the heap has. A buffer grown by
  // doubling leaves each smaller copy behind as a hole, and whether the
  // next copy fits in one depends on all the run allocated before (a run
  // with worker threads has had their thread blocks in the heap), so that
  // the same scan needed more address space in one run than in another.
  // The first blocks are smaller, each twice the one before, so that the
  // scan of a small directory takes little: blocks of 1, 2, 4 and 8 units,
  // then of 16 units each.
  static constexpr std::size_t kEntryUnit = 64;   // entries
  static constexpr std::size_t kNameUnit = 1024;  // bytes of names
  static constexpr std::size_t kGrowingBlocks = 4;
  static constexpr std::size_t block_size(std::size_t block, std::size_t unit) {
    return unit << (block < kGrowingBlocks ? block : kGrowingBlocks);
  }
  struct Place {
    std::size_t block;
    std::size_t at;
  };
  // Where the n-th entry, or byte of names, is kept.
  static constexpr Place place_of(std::size_t n, std::size_t unit) {
    std::size_t in_growing = ((std::size_t{1} << kGrowingBlocks) - 1) * unit;
    if (n >= in_growing) {
      std::size_t full = unit << kGrowingBlocks;
      return {kGrowingBlocks + (n - in_growing) / full, (n - in_growing) % full};
    }
    std::size_t block = static_cast<std::size_t>(std::bit_width(n / unit + 1)) - 1;
    return {block, n - ((std::size_t{1} << block) - 1) * unit};
  }
  const Name& entry(std::size_t number) const {
    Place place = place_of(number, kEntryUnit);
    return entry_blocks_[place.block][place.at];
  }
  std::string_view name_of(const Name& name) const {
    Place place = place_of(name.offset, kNameUnit);
    return {name_blocks_[place.block].get() + place.at, name.length};
  }
  void add(std::string_view name);
  void insert(std::uint32_t number);

  // Calls visit(name) for the names equal to `name` ignoring case, in no
  // particular order.
  template <typename Visit>
  void scan_equal(std::string_view name, Visit visit) const;

  bool built_ = false;
  bool failed_ = false;
  bool out_of_descriptors_ = false;
  bool cut_short_ = false;
  bool names_alike_ = false;    // two names are equal ignoring case
  std::size_t count_ = 0;       // entries, in directory order
  std::size_t name_bytes_ = 0;  // where the next name goes, in the blocks of names
  std::vector<std::unique_ptr<Name[]>> entry_blocks_;
  std::vector<std::unique_ptr<char[]>> name_blocks_;  // every name as on disk
  std::vector<std::uint32_t> table_;  // open addressing: entry number + 1, 0 when free
};

// EntryIndex::find_other_spelling from one pass over the directory that
// keeps no names: for a single name, on any thread. `failed` when the
// directory could not be read whole. Where given, `names_folded` tells
// whether none of the directory's names holds an ASCII capital letter.
Search find_other_spelling_in(int directory_fd, std::string_view name, std::string& match,
                              bool* names_folded = nullptr);

// The host's readdir. Tests put another in its place to make a scan fail
// part-way: it returns null with errno set for a read error.
extern struct dirent* (*read_directory_entry)(DIR* dir);

}  // namespace host::posix
