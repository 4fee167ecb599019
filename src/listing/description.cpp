#include "listing/description.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace listing {

namespace {

constexpr int kDescriptionColumns = 40;
constexpr int kContinuationIndent = 32;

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
        at = ListingStream::stored_text(at, text + word, run, has_line_feed);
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

}  // namespace listing
