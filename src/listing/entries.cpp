#include "listing/entries.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "board/layout.h"
#include "run/messages.h"

namespace listing {

namespace {

constexpr std::size_t kNameColumns = 12;
constexpr int kDescriptionColumns = 40;
constexpr int kContinuationIndent = 32;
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

// The bytes of the text; a line feed becomes CR LF as everywhere.
char* stored_text(char* at, const char* text, std::size_t size, bool has_line_feed) {
  if (!has_line_feed) {
    std::memcpy(at, text, size);
    return at + size;
  }
  for (const char* end = text + size; text != end; ++text) {
    if (*text == '\n') *at++ = '\r';
    *at++ = *text;
  }
  return at;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('\\') == std::string_view::npos && name.find('/') == std::string_view::npos;
}

namespace {

// The description is wrapped from a mask of the spaces in the 40 bytes
// from a line's first word, one bit per byte: the run of words that fits
// the line, and a gap of more than one space that cuts it short, are each
// found with a few operations on 64 bits rather than a byte at a time.
// Such a run always lies within those 40 bytes; after a gap, the line's
// next run takes a mask of its own. Only a word of 40 bytes or more, alone
// on its line, reaches further.
constexpr std::size_t kWindowBytes = kDescriptionColumns;
static_assert(kWindowBytes % 8 == 0 && kWindowBytes < 64);

// The most one line of the wrapping writes in place: a line break, the
// space and a run of words (shorter than a line) with each of its bytes
// a line feed, or the whole window copied at once.
constexpr std::size_t kLongestStep = 2 + kContinuationIndent + 1 + 2 * kWindowBytes;
static_assert(kLongestStep <= ListingStream::kLongestRoom);

constexpr std::uint64_t kEveryByte = 0x0101010101010101;

// Eight bytes from `at`, the first in the lowest bits.
std::uint64_t eight_bytes(const char* at) {
  std::uint64_t bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  if constexpr (std::endian::native == std::endian::big) {
    std::uint64_t reversed = 0;
    for (int i = 0; i < 8; ++i) reversed |= ((bytes >> (8 * i)) & 0xFF) << (56 - 8 * i);
    bytes = reversed;
  }
  return bytes;
}

// Bit i set where byte i of the eight is no space.
std::uint64_t word_byte_bits(std::uint64_t bytes) {
  std::uint64_t zero_at_spaces = bytes ^ (kEveryByte * ' ');
  // The high bit of each byte that is not zero: the low seven bits added
  // to 0x7F carry into it, without reaching the next byte.
  std::uint64_t nonzero_high_bits =
      (((zero_at_spaces & (kEveryByte * 0x7F)) + kEveryByte * 0x7F) | zero_at_spaces) &
      (kEveryByte * 0x80);
  // The multiplication moves bit 8i + 7 to bit 56 + i, for each i, and
  // nothing else into the top byte, with no carries.
  return (nonzero_high_bits * 0x0002040810204081) >> 56;
}

// Bit k set where byte k of the window's bytes is a space: the bytes that
// are none are gathered, and the window's bits turned over once.
std::uint64_t window_spaces(const char* window) {
  std::uint64_t word_bytes = 0;
  for (std::size_t group = 0; group < kWindowBytes / 8; ++group) {
    word_bytes |= word_byte_bits(eight_bytes(window + 8 * group)) << (8 * group);
  }
  return ~word_bytes & ((std::uint64_t{1} << kWindowBytes) - 1);
}

// Bit k set where byte at + k of the text is a space, for the window from
// `at`; the text's end counts as a space, and nothing past it is read.
std::uint64_t spaces_from(const char* text, std::size_t at, std::size_t size) {
  std::size_t left = size - at;
  if (left >= kWindowBytes) return window_spaces(text + at);
  std::uint64_t end = std::uint64_t{1} << left;
  // Near the end, the window that ends with the text, moved down.
  if (size >= kWindowBytes) {
    return window_spaces(text + size - kWindowBytes) >> (kWindowBytes - left) | end;
  }
  char last[kWindowBytes] = {};  // a NUL is no space
  std::memcpy(last, text + at, left);
  return window_spaces(last) | end;
}

// The first byte from `at` on that is not a space, or the text's end.
std::size_t skip_spaces(const char* text, std::size_t at, std::size_t size) {
  while (at < size && text[at] == ' ') ++at;
  return at;
}

char* line_break(char* at) {
  static constexpr char kLineBreak[2 + kContinuationIndent + 1] =
      "\r\n                                ";
  static_assert(std::string_view(kLineBreak).size() == 2 + kContinuationIndent);
  std::memcpy(at, kLineBreak, 2 + kContinuationIndent);
  return at + 2 + kContinuationIndent;
}

// Bits 0 to 39 - width: the lengths of the runs of words that fit a line
// of `width` columns, each taking its length plus one.
std::uint64_t line_room(int width) {
  return width < kDescriptionColumns ? (std::uint64_t{2} << (kDescriptionColumns - 1 - width)) - 1
                                     : 0;
}

// Writes the words of the text, each after one space, 40 columns a line.
// Where single spaces part the words, a line's whole run of them is copied
// at once: its width is its length plus one.
void wrap_words(ListingStream& out, const char* text, std::size_t size, bool has_line_feed) {
  int width = 0;  // columns of the current line
  std::size_t word = skip_spaces(text, 0, size);
  while (word < size) {
    std::uint64_t spaces = spaces_from(text, word, size);
    // Bit k where a run of words from `word` may end before byte word + k:
    // a space after a word's byte, up to the first gap of two spaces.
    std::uint64_t gaps = spaces & (spaces >> 1);
    std::uint64_t run_ends = spaces & ~(spaces << 1) & (gaps ^ (gaps - 1));

    char* at = out.room(kLongestStep);
    std::uint64_t ends = run_ends & line_room(width);
    if (ends == 0) {  // the word does not fit: a continuation line
      at = line_break(at);
      width = 0;
      ends = run_ends & line_room(width);
    }
    *at++ = ' ';
    std::size_t end;
    if (ends != 0) {
      std::size_t run = static_cast<std::size_t>(std::bit_width(ends) - 1);
      end = word + run;
      if (!has_line_feed && size - word >= kWindowBytes) {
        // Copied as the whole window, which the room has space for, and
        // only `run` bytes of it kept.
        std::memcpy(at, text + word, kWindowBytes);
        at += run;
      } else {
        at = stored_text(at, text + word, run, has_line_feed);
      }
      out.commit(at);
    } else {  // 40 bytes or more: alone on its line, through the stream, as it may be long
      const void* space = std::memchr(text + word, ' ', size - word);
      end = space ? static_cast<std::size_t>(static_cast<const char*>(space) - text) : size;
      out.commit(at);
      out.put(std::string_view(text + word, end - word));
    }
    width += static_cast<int>(end - word) + 1;
    word = skip_spaces(text, end, size);
  }
}

}  // namespace

void write_description(ListingStream& out, std::string_view description) {
  bool has_line_feed = std::memchr(description.data(), '\n', description.size()) != nullptr;
  wrap_words(out, description.data(), description.size(), has_line_feed);
  char* at = out.room(2);
  *at++ = '\r';
  *at++ = '\n';
  out.commit(at);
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
    if (found == host::LookUp::failed) run::fail(run::Message::CannotRead, area_path);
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
      at = stored_text(at, name, entry.name_size, true);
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
