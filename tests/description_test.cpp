// Description wrapping into the 40-column field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "board/layout.h"
#include "listing/description.h"
#include "listing/entries.h"
#include "listing/listing_stream.h"
#include "test_board.h"

namespace {

// Collects what the stream writes.
class MemoryFile : public host::OutputFile {
 public:
  explicit MemoryFile(std::string& text) : text_(text) {}
  bool write(const char* bytes, std::size_t size) override {
    text_.append(bytes, size);
    return true;
  }
  host::Closed close(host::RunEnd, std::string_view tail) override {
    text_.append(tail);
    return host::Closed::done;
  }

 private:
  std::string& text_;
};

std::string wrapped(std::string_view description) {
  std::string text;
  listing::ListingStream out(std::make_unique<MemoryFile>(text), "memory");
  listing::write_description(out, description);
  out.close();
  return text;
}

const std::string kIndent = "\r\n" + std::string(32, ' ');

TEST(DescriptionWrapping, FollowsTheFortyColumnRule) {
  std::string nine(9, 'a');  // with its space, 10 columns
  std::string forty(40, 'w');
  struct Case {
    std::string description;
    std::string expected;
  };
  for (const Case& c : {
           Case{"", "\r\n"},
           Case{"     ", "\r\n"},
           Case{"one", " one\r\n"},
           Case{"  one   two  ", " one two\r\n"},
           // Single and double spaces on one line: every gap becomes one space.
           Case{"a b  c d   e f", " a b c d e f\r\n"},
           // A line feed inside a word is stored as CR LF.
           Case{"one\ntwo three", " one\r\ntwo three\r\n"},
           // Four words of ten columns fill the field exactly.
           Case{nine + " " + nine + " " + nine + " " + nine,
                " " + nine + " " + nine + " " + nine + " " + nine + "\r\n"},
           // One character more moves the last word down.
           Case{nine + " " + nine + " " + nine + " " + nine + "a",
                " " + nine + " " + nine + " " + nine + kIndent + " " + nine + "a\r\n"},
           // A first word of 40 or more stands alone below the entry line.
           Case{forty, kIndent + " " + forty + "\r\n"},
           Case{forty + " next", kIndent + " " + forty + kIndent + " next\r\n"},
           Case{std::string(39, 'w') + " x", " " + std::string(39, 'w') + kIndent + " x\r\n"},
           // A tab belongs to its word; high bytes pass unchanged.
           Case{"tab\there \x81\xfe\xff", " tab\there \x81\xfe\xff\r\n"},
       }) {
    EXPECT_EQ(wrapped(c.description), c.expected) << '"' << c.description << '"';
  }
}

// Edge cases spelled out byte by byte, apart from the rule below: where a
// line is full, what a byte other than a space does, and how a word too
// long for a line is placed.
TEST(DescriptionWrapping, EdgeCasesByteByByte) {
  std::string nine(9, 'a');
  std::string full_line = " " + nine + " " + nine + " " + nine + " " + nine;  // 40 columns
  std::string four_words = full_line.substr(1);
  auto w = [](std::size_t size) { return std::string(size, 'w'); };
  struct Case {
    const char* what;
    std::string description;
    std::string expected;
  };
  for (const Case& c : {
           Case{"a word of 39 fills a line", w(39), " " + w(39) + "\r\n"},
           Case{"2 + 38 columns fill a line", "a " + w(37), " a " + w(37) + "\r\n"},
           Case{"2 + 39 columns do not", "a " + w(38), " a" + kIndent + " " + w(38) + "\r\n"},
           Case{"a word of 41 after a short one", "a " + w(41),
                " a" + kIndent + " " + w(41) + "\r\n"},
           Case{"a long word, then a short one", w(45) + " b",
                kIndent + " " + w(45) + kIndent + " b\r\n"},
           Case{"two long words in a row", w(50) + " " + w(40),
                kIndent + " " + w(50) + kIndent + " " + w(40) + "\r\n"},
           Case{"a double space right after a full line", four_words + "  x",
                full_line + kIndent + " x\r\n"},
           Case{"trailing spaces after a full line", four_words + "   ", full_line + "\r\n"},
           Case{"a wide gap is one space", "a" + std::string(100, ' ') + "b", " a b\r\n"},
           Case{"spaces after a lone line feed", "\n   ", " \r\n\r\n"},
           Case{"a line feed is one column of its word", w(38) + "\n x",
                " " + w(38) + "\r\n" + kIndent + " x\r\n"},
           Case{"a carriage return stays one byte", "a\rb c", " a\rb c\r\n"},
           Case{"a NUL (never from a list file) is a byte of its word", std::string("a\0b c", 5),
                std::string(" a\0b c\r\n", 8)},
           Case{"no byte but 0x20 is a space",
                "a\xff"
                "b\xa0\t\v\f\x01c d",
                " a\xff"
                "b\xa0\t\v\f\x01c d\r\n"},
       }) {
    EXPECT_EQ(wrapped(c.description), c.expected) << c.what;
  }
}

TEST(DescriptionWrapping, LongDescriptionWrapsEveryLine) {
  std::string description;
  for (int i = 0; i < 8; ++i) description += "abcdefghi ";  // 8 words of 10 columns
  std::string line = " abcdefghi abcdefghi abcdefghi abcdefghi";
  EXPECT_EQ(wrapped(description), line + kIndent + line + "\r\n");
}

// The wrapping rule, word by word, as plainly as it can be put: the words
// are the pieces between spaces; each takes its length plus one column,
// and one that would take the line past 40 columns starts a continuation
// line first.
std::string wrapped_by_the_rule(std::string_view description) {
  std::string text;
  std::size_t width = 0;
  std::size_t at = 0;
  while ((at = description.find_first_not_of(' ', at)) != std::string_view::npos) {
    std::size_t end = std::min(description.find(' ', at), description.size());
    std::string_view word = description.substr(at, end - at);
    if (width + word.size() + 1 > 40) {
      text += kIndent;
      width = 0;
    }
    width += word.size() + 1;
    text += ' ';
    for (std::size_t lf; (lf = word.find('\n')) != std::string_view::npos;) {
      text += word.substr(0, lf);
      text += "\r\n";
      word.remove_prefix(lf + 1);
    }
    text += word;
    at = end;
  }
  return text + "\r\n";
}

// The description with its bytes shown, for a failure message.
std::string shown(std::string_view description) {
  std::string text = "\"";
  for (unsigned char c : description) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      text += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text + "\" (" + std::to_string(description.size()) + " bytes)";
}

// Wraps description after description through one stream, and checks
// each against the rule.
class WrappingComparison {
 public:
  WrappingComparison() : out_(std::make_unique<MemoryFile>(text_), "memory") {}
  // False, with a failure, when the two differ.
  bool same(std::string_view description) {
    text_.clear();
    listing::write_description(out_, description);
    out_.flush();
    std::string expected = wrapped_by_the_rule(description);
    if (text_ == expected) return true;
    ADD_FAILURE() << "description " << shown(description) << "\n  wrote " << shown(text_)
                  << "\n  rule  " << shown(expected);
    return false;
  }

 private:
  std::string text_;
  listing::ListingStream out_;
};

constexpr std::size_t kFieldSize = board::kEntryDescription.width;  // the longest from a list file

std::string repeated(std::string_view piece, std::size_t size) {
  std::string text;
  while (text.size() < size) text += piece;
  text.resize(size);
  return text;
}

TEST(DescriptionWrapping, TrickyDescriptionsFollowTheRule) {
  std::vector<std::string> cases = {
      "",
      " ",
      std::string(kFieldSize, ' '),
      "a",
      " a",
      "a ",
      "  a  ",
      "a  b",
      "\n",
      "\n\n\n",
      " \n ",
      "\na b\n",
      "a\n b \nc",
      "\r\n\r \r",
      "\t\v\f \x7f\x80 \xff",
      std::string(kFieldSize, 'w'),
      std::string(kFieldSize, '\n'),
      std::string(kFieldSize - 1, 'w') + " ",
      " " + std::string(kFieldSize - 1, 'w'),
      repeated("a ", kFieldSize),
      repeated(" a", kFieldSize),
      repeated("a  ", kFieldSize),
      repeated("abcdefghi ", kFieldSize),
      repeated("abcdefghij ", kFieldSize),
      repeated("abcdefgh ", kFieldSize),
      repeated("\n ", kFieldSize),
      repeated("ab\ncd ", kFieldSize),
      // Wide gaps that make a line's raw span longer than 40 columns,
      // although its words fit.
      "abcdefghi" + std::string(50, ' ') + "abcdefghi" + std::string(70, ' ') + "abcdefghi",
      repeated("abc" + std::string(37, ' '), kFieldSize),
      // Descriptions longer than the field, which only come from outside a
      // list file.
      repeated("abcdefghi ", 5000),
      std::string(3000, 'w') + " a",
      "a " + std::string(3000, 'w'),
      std::string(3000, ' ') + "a",
      repeated("a" + std::string(600, ' '), 3000),
  };
  // Every byte but NUL, in one word and split at its space.
  std::string bytes;
  for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
  cases.push_back(bytes);
  cases.push_back(bytes + bytes);
  // Words of 38 to 41 bytes first, after a short word, after a full line,
  // and one after another; and lines filled to 39, 40 and 41 columns.
  for (std::size_t size = 38; size <= 41; ++size) {
    std::string word(size, 'w');
    cases.push_back(word);
    cases.push_back(word + " x");
    cases.push_back("x " + word);
    cases.push_back(repeated("abcdefghi ", 40) + word + " x");
    cases.push_back(word + " " + word + "  " + word + "\n" + word);
    std::string line = repeated("abcd ", size - 1);
    cases.push_back(line + " next");
    cases.push_back(line + "  next");
    cases.push_back(line + "\nnext");
  }
  // Spaces and word ends at either side of every 8-byte and 64-byte
  // boundary in the first 200 bytes.
  for (std::size_t at = 1; at < 200; ++at) {
    cases.push_back(std::string(at, 'a') + " b");
    cases.push_back(std::string(at, 'a') + "  b");
    cases.push_back(std::string(at, ' ') + "b");
    cases.push_back(repeated("ab ", at) + std::string(40, 'c'));
  }
  WrappingComparison comparison;
  for (const std::string& description : cases) comparison.same(description);
}

// The words that take a first line to `width` columns (0 or 2 to 40): one
// word, or words of one and two bytes.
std::vector<std::string> starts_of_width(std::size_t width) {
  if (width == 0) return {""};
  std::string short_words = width % 2 ? "aa " : "";
  while (short_words.size() < width) short_words += "a ";
  return {std::string(width - 1, 'b') + " ", short_words};
}

// A word of every length from 1 to 45 after a first line filled to every
// width, with the text ending right after it, in spaces or in more words,
// parted by gaps of one to three spaces: every place a line's end can fall
// against the words around it.
TEST(DescriptionWrapping, EveryWordLengthAtEveryColumnFollowsTheRule) {
  WrappingComparison comparison;
  for (std::size_t width = 0; width <= 40; ++width) {
    if (width == 1) continue;  // a word takes two columns at least
    for (const std::string& start : starts_of_width(width)) {
      for (std::size_t size = 1; size <= 45; ++size) {
        std::string word(size, 'w');
        for (std::string gap : {" ", "  ", "   "}) {
          for (const std::string& description :
               {start + word, start + word + gap, start + word + gap + "x",
                start + word + gap + word + gap + "x"}) {
            if (!comparison.same(description)) return;  // one failure says enough
          }
        }
      }
    }
  }
}

// Pseudo-random descriptions, from a fixed seed, made of the pieces the
// wrapping must get right: runs of spaces, line feeds, words near 40
// bytes, lines that come to 40 columns, lengths up to the field's size.
// Written into a plain array, to stay quick in a build without
// optimisation.
class RandomDescriptions {
 public:
  std::string_view next() {
    std::size_t size = length();
    used_ = 0;
    if (below(4) == 0) spaces();
    while (used_ < size) {
      word();
      spaces();
    }
    return std::string_view(text_, size);
  }

 private:
  static constexpr std::size_t kLongest = kFieldSize + 400;
  static constexpr std::size_t kLongestWord = kFieldSize;
  static constexpr std::size_t kLongestSpaces = 64;

  // splitmix64: the same sequence on every platform.
  std::uint64_t random() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(random() % n); }

  std::size_t length() {
    std::size_t r = below(32);
    if (r < 4) return below(60);
    if (r < 8) return kFieldSize - below(8);
    if (r < 9) return kFieldSize + 1 + below(kLongest - kFieldSize);  // from outside a list file
    return below(kFieldSize + 1);
  }
  void spaces() {
    std::size_t r = below(100);
    std::size_t count = r < 75 ? 1 : r < 95 ? 2 + below(3) : 5 + below(kLongestSpaces - 4);
    for (std::size_t i = 0; i < count; ++i) text_[used_++] = ' ';
  }
  void word() {
    std::size_t r = below(100);
    std::size_t size = r < 60 ? 1 + below(12) : r < 90 ? 36 + below(7) : 1 + below(kLongestWord);
    if (below(4) != 0) {  // letters only
      static const std::string kLetters = repeated("abcdefghijklmnopqrstuvwxyz", 26 + kLongestWord);
      std::memcpy(text_ + used_, kLetters.data() + below(26), size);
      used_ += size;
      return;
    }
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (i % 4 == 0) bits = random();
      unsigned kind = bits & 0xFF;
      char value = static_cast<char>((bits >> 8) & 0xFF);
      bits >>= 16;
      if (value == ' ' || value == '\0') value = '\t';  // anything but a space or NUL
      text_[used_++] = kind < 128   ? static_cast<char>('a' + kind % 26)
                       : kind < 160 ? '\n'
                       : kind < 172 ? '\r'
                                    : value;
    }
  }

  std::uint64_t state_ = 20240611;
  char text_[kLongest + kLongestWord + kLongestSpaces];
  std::size_t used_ = 0;
};

TEST(DescriptionWrapping, RandomDescriptionsFollowTheRule) {
  RandomDescriptions descriptions;
  WrappingComparison comparison;
  for (int i = 0; i < 200000; ++i) {
    if (!comparison.same(descriptions.next())) break;  // one failure says enough
  }
}

}  // namespace
