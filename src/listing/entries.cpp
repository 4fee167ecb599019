#include "listing/entries.h"

#include <algorithm>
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

char* two_digits(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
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
  at = two_digits(at, facts.date.month);
  *at++ = '-';
  at = two_digits(at, facts.date.day);
  *at++ = '-';
  at = two_digits(at, year);
  *at++ = ' ';
  // Past `at` the room is free to scribble on: the whole of `digits` is
  // copied, and only its digits kept.
  char digits[20];  // enough for any 64-bit value
  char* digits_end = std::to_chars(digits, digits + sizeof digits, facts.size).ptr;
  std::size_t digit_count = static_cast<std::size_t>(digits_end - digits);
  std::size_t blanks = digit_count < 9 ? 9 - digit_count : 1;
  std::memset(at, ' ', 9);
  std::memcpy(at + blanks, digits, sizeof digits);
  at += blanks + digit_count;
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

// The description is wrapped from a mask of its spaces, one bit per byte,
// so that a line's run of words, the end of a word and a gap of more than
// one space are each found with a few operations on 64 bits rather than a
// byte at a time. A description is wrapped in pieces of at most
// kPieceBytes, for a mask of a fixed size that holds a word more than any
// piece needs; any description of a list file is one piece.
constexpr std::size_t kMaskWords = 6;
constexpr std::size_t kPieceBytes = kMaskWords * 64 - 1;
static_assert(kPieceBytes >= board::kEntryDescription.width);

// The most one step of the wrapping writes: a line break, the space and
// a run of words or a single word with each of its bytes a line feed.
constexpr std::size_t kLongestStep = 2 + kContinuationIndent + 1 + 2 * kPieceBytes;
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

// Bit i set where byte i of the eight is a space.
std::uint64_t space_bits(std::uint64_t bytes) {
  std::uint64_t zero_at_spaces = bytes ^ (kEveryByte * ' ');
  // The high bit of each byte that is not zero: the low seven bits added
  // to 0x7F carry into it, without reaching the next byte.
  std::uint64_t nonzero =
      ((zero_at_spaces & (kEveryByte * 0x7F)) + kEveryByte * 0x7F) | zero_at_spaces;
  std::uint64_t space_high_bits = ~nonzero & (kEveryByte * 0x80);
  // The multiplication moves bit 8i + 7 to bit 56 + i, for each i, and
  // nothing else into the top byte, with no carries.
  return (space_high_bits * 0x0002040810204081) >> 56;
}

class SpaceMask {
 public:
  explicit SpaceMask(std::string_view piece) {
    std::size_t at = 0;
    for (; at + 64 <= piece.size(); at += 64) {
      std::uint64_t bits = 0;
      for (int group = 0; group < 8; ++group) {
        bits |= space_bits(eight_bytes(piece.data() + at + 8 * group)) << (8 * group);
      }
      bits_[at / 64] = bits;
    }
    for (; at + 8 <= piece.size(); at += 8) {
      bits_[at / 64] |= space_bits(eight_bytes(piece.data() + at)) << (at % 64);
    }
    if (at < piece.size()) {
      char last[8] = {};  // a NUL is no space
      std::memcpy(last, piece.data() + at, piece.size() - at);
      bits_[at / 64] |= space_bits(eight_bytes(last)) << (at % 64);
    }
  }
  // The 64 bits of bytes at, at + 1, ... (0 past the piece's end).
  std::uint64_t from(std::size_t at) const {
    std::size_t word = at / 64;
    unsigned shift = at % 64;
    return (bits_[word] >> shift) | ((bits_[word + 1] << 1) << (63 - shift));
  }

 private:
  std::uint64_t bits_[kMaskWords + 1] = {};  // and a word of zeros for from()
};

// Bit `offset`, when the piece ends within the 64 bytes a mask from() holds.
std::uint64_t end_bit(std::size_t offset) {
  return offset < 64 ? std::uint64_t{1} << offset : 0;
}

// The first byte from `at` on that is a space, or the piece's end.
std::size_t word_end(const SpaceMask& spaces, std::size_t at, std::size_t size) {
  while (true) {
    std::uint64_t ends = spaces.from(at) | end_bit(size - at);
    if (ends != 0) return at + static_cast<std::size_t>(std::countr_zero(ends));
    at += 64;
  }
}

// The first byte from `at` on that is not a space, or the piece's end.
std::size_t next_word(const SpaceMask& spaces, std::size_t at, std::size_t size) {
  for (; at < size; at += 64) {
    std::uint64_t words = ~spaces.from(at);  // and the bits past the end
    if (words != 0) return at + static_cast<std::size_t>(std::countr_zero(words));
  }
  return size;
}

char* line_break(char* at) {
  static constexpr char kLineBreak[2 + kContinuationIndent + 1] =
      "\r\n                                ";
  static_assert(std::string_view(kLineBreak).size() == 2 + kContinuationIndent);
  std::memcpy(at, kLineBreak, 2 + kContinuationIndent);
  return at + 2 + kContinuationIndent;
}

// A space and the text.
char* spaced_text(char* at, const char* text, std::size_t size, bool has_line_feed) {
  *at++ = ' ';
  return stored_text(at, text, size, has_line_feed);
}

// Wraps the words of `piece`, going on from a line of `width` columns;
// returns the width of the line it ends on. Where single spaces part the
// words, the line's whole run of them is copied at once: its width is its
// length plus one.
int wrap_piece(ListingStream& out, std::string_view piece, bool has_line_feed, int width) {
  SpaceMask spaces(piece);
  std::size_t size = piece.size();
  std::size_t word = next_word(spaces, 0, size);
  while (word < size) {
    std::uint64_t ahead = spaces.from(word);
    // Bit k of each: a run of words from `word` may end before byte
    // word + k; bytes word + k and word + k + 1 are both spaces.
    std::uint64_t run_ends = (ahead | end_bit(size - word)) & ~(ahead << 1);
    std::uint64_t double_spaces = ahead & (ahead >> 1);
    int gap = std::countr_zero(double_spaces);
    // The ends of the runs that fit a line of `width` columns: length + 1
    // columns at most 40 - width, and no wider gap inside.
    auto fitting = [&](int width) {
      int longest = std::min(kDescriptionColumns - 1 - width, gap);
      return longest >= 0 ? run_ends & ((std::uint64_t{2} << longest) - 1) : 0;
    };

    char* at = out.room(kLongestStep);
    std::uint64_t ends = fitting(width);
    if (ends == 0) {  // the word does not fit: a continuation line
      at = line_break(at);
      width = 0;
      ends = fitting(width);
    }
    if (ends != 0) {
      std::size_t run = static_cast<std::size_t>(std::bit_width(ends) - 1);
      if (!has_line_feed && word + kDescriptionColumns <= size) {
        // Shorter than a line: copied as a whole line's bytes, which the
        // buffer has room for, and only `run` of them kept.
        *at++ = ' ';
        std::memcpy(at, piece.data() + word, kDescriptionColumns);
        at += run;
      } else {
        at = spaced_text(at, piece.data() + word, run, has_line_feed);
      }
      width += static_cast<int>(run) + 1;
      std::uint64_t words_after = ~ahead >> run;  // and the bits past the end
      word = words_after != 0 ? word + run + static_cast<std::size_t>(std::countr_zero(words_after))
                              : next_word(spaces, word + run, size);
    } else {  // 40 bytes or more: alone on its line
      std::size_t end = word_end(spaces, word, size);
      at = spaced_text(at, piece.data() + word, end - word, has_line_feed);
      width = static_cast<int>(end - word) + 1;
      word = next_word(spaces, end, size);
    }
    out.commit(at);
  }
  return width;
}

}  // namespace

void write_description(ListingStream& out, std::string_view description) {
  bool has_line_feed = std::memchr(description.data(), '\n', description.size()) != nullptr;
  int width = 0;  // columns of the current line
  // Longer than the field: only from outside a list file. Cut into pieces
  // at a space, so that no word spans two.
  while (description.size() > kPieceBytes) {
    description.remove_prefix(std::min(description.find_first_not_of(' '), description.size()));
    if (description.size() <= kPieceBytes) break;
    std::size_t cut = description.rfind(' ', kPieceBytes);
    if (cut != std::string_view::npos) {
      width = wrap_piece(out, description.substr(0, cut), has_line_feed, width);
    } else {  // a word longer than a piece, so longer than a line
      cut = std::min(description.find(' '), description.size());
      out.put_bytes("\r\n", 2);
      out.spaces(kContinuationIndent);
      out.put(' ');
      out.put(description.substr(0, cut));
      width = static_cast<int>(cut) + 1;
    }
    description.remove_prefix(cut);
  }
  wrap_piece(out, description, has_line_feed, width);
  char* at = out.room(2);
  *at++ = '\r';
  *at++ = '\n';
  out.commit(at);
}

bool read_admitted_entries(board::RecordReader& list, int user_privilege, EntryBlock& block) {
  block.count = 0;
  block.look_ups.count = 0;
  board::ListEntry record;
  while (block.count < EntryBlock::kCapacity) {
    if (!board::read_entry(list, record)) return true;
    if (record.privilege > user_privilege) continue;
    EntryBlock::Entry& entry = block.entries[block.count++];
    entry.name_size = static_cast<std::uint8_t>(record.name.size());
    record.name.copy(entry.name, record.name.size());
    entry.description_size = static_cast<std::uint16_t>(record.description.size());
    record.description.copy(entry.description, record.description.size());
    entry.looked_up = is_plain_file_name(record.name);
    if (entry.looked_up) {
      block.look_ups.names[block.look_ups.count++] = std::string_view(entry.name, entry.name_size);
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
    // scribble on: the name's whole field is copied and 12 blanks after
    // the name, and only the name and its padding are kept.
    char* at = out.room(kLongestLineStart);
    if (std::memchr(entry.name, '\n', entry.name_size) == nullptr) {
      std::memcpy(at, entry.name, sizeof entry.name);
      at += entry.name_size;
    } else {
      at = stored_text(at, entry.name, entry.name_size, true);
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
    write_description(out, std::string_view(entry.description, entry.description_size));
  }
}

}  // namespace listing
