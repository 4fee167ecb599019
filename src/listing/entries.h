// The entry lines of one area: name, date and size (or the offline
// marker), and the description wrapped into its column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "board/layout.h"
#include "board/records.h"
#include "host/disk.h"
#include "listing/listing_stream.h"
#include "listing/tallies.h"

namespace listing {

// A run of admitted entries of one list file, copied out of the reader
// (whose records last only until its next read), with the look-ups of
// their names. The names point into the block itself. The texts are
// packed one after another, each name followed by its description, so
// that a block touches only as much memory as they take: the blocks in
// flight, written long before their lines are, then take less of the
// CPU's cache.
struct EntryBlock {
  static constexpr std::size_t kCapacity = host::LookUpBlock::kCapacity;
  static constexpr std::size_t kLongestTexts =
      kCapacity * (board::kEntryName.width + board::kEntryDescription.width);
  struct Entry {
    bool looked_up;  // a plain name, asked for in look_ups
    std::uint8_t name_size;
    std::uint16_t description_size;
    std::uint32_t name;  // where in `texts` the name starts; its description follows it
  };
  std::size_t count = 0;
  std::size_t texts_size = 0;
  Entry entries[kCapacity];
  char texts[kLongestTexts];
  host::LookUpBlock look_ups;  // the looked-up entries' names, in order
};

// Fills the block with the next entries of the list that the user privilege
// admits, until it is full; true when the list ended first.
bool read_admitted_entries(board::RecordReader& list, int user_privilege, EntryBlock& block);

// Writes a line for every entry of the block, whose look-ups are finished,
// counting each file found in the area directory. `area_path` names the
// area directory in a message when it could not be read.
void write_entry_lines(const EntryBlock& block, std::string_view area_path, ListingStream& out,
                       Tallies& tallies);

// False for a name that would reach outside the area directory or name the
// directory itself; such an entry is never looked up.
bool is_plain_file_name(std::string_view name);

}  // namespace listing
