#include "listing/entries.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "board/layout.h"
#include "failure/messages.h"
#include "listing/description.h"

namespace listing {

namespace {

constexpr std::size_t kNameColumns = 12;
constexpr std::string_view kOfflineMarker = " 01-01-80 <OFFLINE> ";

// "00" to "99": the two digits of every value below 100, so that a
// number is written two digits a step.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int value = 0; value < 100; ++value) {
    pairs[2 * value] = static_cast<char>('0' + value / 10);
    pairs[2 * value + 1] = static_cast<char>('0' + value % 10);
  }
  return pairs;
}();

// 0 to 99.
char* two_digits(char* at, std::uint64_t value) {
  std::memcpy(at, &kDigitPairs[2 * value], 2);
  return at + 2;
}

// The most room that write_date_and_size uses.
constexpr std::size_t kLongestDateAndSize = 64;

// " MM-DD-YY  SIZE ": the size as "% 9" PRId64 would put it, a space for the
// sign and the digits, right-aligned in 9 columns. Done by hand because it
// runs once per file; values a real disk never gives (a month beyond 99, a
// negative size) take the general printf path.
char* write_date_and_size(char* at, const host::FileFacts& facts) {
  int year = facts.date.year % 100;
  if (year < 0) year += 100;
  bool plain = facts.date.month >= 0 && facts.date.month <= 99 && facts.date.day >= 0 &&
               facts.date.day <= 99 && facts.size >= 0;
  if (!plain) {
    char text[kLongestDateAndSize];
    int length = std::snprintf(text, sizeof text, " %02d-%02d-%02d % 9" PRId64 " ",
                               facts.date.month, facts.date.day, year, facts.size);
    std::size_t size = length > 0 ? std::min(static_cast<std::size_t>(length), sizeof text - 1) : 0;
    std::memcpy(at, text, size);
    return at + size;
  }
  *at++ = ' ';
  at = two_digits(at, static_cast<std::uint64_t>(facts.date.month));
  *at++ = '-';
  at = two_digits(at, static_cast<std::uint64_t>(facts.date.day));
  *at++ = '-';
  at = two_digits(at, static_cast<std::uint64_t>(year));
  *at++ = ' ';
  auto size = static_cast<std::uint64_t>(facts.size);
  if (size < 100000000) {
    // Eight digits at most: written from the last ones back, straight
    // into their place at the column's right end.
    std::memset(at, ' ', 9);
    char* digits = at + 9;  // where the digits written so far start
    while (size >= 100) {
      digits -= 2;
      two_digits(digits, size % 100);
      size /= 100;
    }
    if (size >= 10) {
      two_digits(digits - 2, size);
    } else {
      digits[-1] = static_cast<char>('0' + size);
    }
    at += 9;
  } else {
    *at++ = ' ';
    at = std::to_chars(at, at + 20, size).ptr;
  }
  *at++ = ' ';
  return at;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('\\') == std::string_view::npos && name.find('/') == std::string_view::npos;
}

bool read_admitted_entries(board::RecordReader& list, int user_privilege, EntryBlock& block) {
  block.count = 0;
  block.texts_size = 0;
  block.look_ups.count = 0;
  board::ListEntry record;
  while (block.count < EntryBlock::kCapacity) {
    if (!board::read_admitted_entry(list, user_privilege, record)) return true;
    EntryBlock::Entry& entry = block.entries[block.count++];
    char* name = block.texts + block.texts_size;
    entry.name = static_cast<std::uint32_t>(block.texts_size);
    entry.name_size = static_cast<std::uint8_t>(record.name.size());
    entry.description_size = static_cast<std::uint16_t>(record.description.size());
    record.name.copy(name, record.name.size());
    record.description.copy(name + entry.name_size, record.description.size());
    block.texts_size += entry.name_size + entry.description_size;
    entry.looked_up = is_plain_file_name(record.name);
    if (entry.looked_up) {
      block.look_ups.names[block.look_ups.count++] = std::string_view(name, entry.name_size);
    }
  }
  return false;
}

// The most an entry line holds before its description: a name of the
// field's width with every byte a line feed, and the date and size.
constexpr std::size_t kLongestLineStart = 2 * board::kEntryName.width + kLongestDateAndSize;
static_assert(kLongestLineStart <= ListingStream::kLongestRoom);
constexpr std::string_view kBlanks = "            ";
static_assert(kBlanks.size() == kNameColumns);

void write_entry_lines(const EntryBlock& block, std::string_view area_path, ListingStream& out,
                       Tallies& tallies) {
  std::size_t asked = 0;
  for (std::size_t i = 0; i < block.count; ++i) {
    const EntryBlock::Entry& entry = block.entries[i];
    host::LookUp found = host::LookUp::absent;
    const host::FileFacts* facts = nullptr;
    if (entry.looked_up) {
      found = block.look_ups.answers[asked];
      facts = &block.look_ups.facts[asked];
      ++asked;
    }
    // Checked before anything of the line is written, so that a failed
    // look-up leaves only whole lines in the listing.
    if (found == host::LookUp::failed) failure::fail(failure::Message::CannotRead, area_path);
    if (found == host::LookUp::out_of_memory) throw std::bad_alloc();

    // The name, padded to its column by its length in bytes, and the
    // date and size or the offline marker. Past `at` the room is free to
    // scribble on: as many bytes as the name's field holds are copied
    // (the block's texts have room for them after any name) and 12 blanks
    // after the name, and only the name and its padding are kept.
    char* at = out.room(kLongestLineStart);
    const char* name = block.texts + entry.name;
    if (std::memchr(name, '\n', entry.name_size) == nullptr) {
      std::memcpy(at, name, board::kEntryName.width);
      at += entry.name_size;
    } else {
      at = ListingStream::stored_text(at, name, entry.name_size, true);
    }
    std::memcpy(at, kBlanks.data(), kNameColumns);
    if (entry.name_size < kNameColumns) at += kNameColumns - entry.name_size;
    if (found == host::LookUp::found) {
      at = write_date_and_size(at, *facts);
      tallies.count(facts->size);
    } else {
      std::memcpy(at, kOfflineMarker.data(), kOfflineMarker.size());
      at += kOfflineMarker.size();
    }
    out.commit(at);
    write_description(out, std::string_view(name + entry.name_size, entry.description_size));
  }
}

}  // namespace listing
