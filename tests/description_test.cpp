// Description wrapping into the 40-column field.
#include <gtest/gtest.h>

#include "listing/entries.h"
#include "listing/listing_stream.h"

namespace {

// Collects what the stream writes.
class MemoryFile : public host::OutputFile {
 public:
  explicit MemoryFile(std::string& text) : text_(text) {}
  bool write(const char* bytes, std::size_t size) override {
    text_.append(bytes, size);
    return true;
  }
  bool close() override { return true; }
  void remove() override {}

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

TEST(DescriptionWrapping, LongDescriptionWrapsEveryLine) {
  std::string description;
  for (int i = 0; i < 8; ++i) description += "abcdefghi ";  // 8 words of 10 columns
  std::string line = " abcdefghi abcdefghi abcdefghi abcdefghi";
  EXPECT_EQ(wrapped(description), line + kIndent + line + "\r\n");
}

}  // namespace
