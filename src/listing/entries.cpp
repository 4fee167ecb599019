#include "listing/entries.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "run/messages.h"

namespace listing {

namespace {

constexpr int kNameColumns = 12;
constexpr int kDescriptionColumns = 40;
constexpr int kContinuationIndent = 32;
constexpr std::string_view kOfflineMarker = " 01-01-80 <OFFLINE> ";

char* two_digits(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
  return at + 2;
}

// " MM-DD-YY  SIZE ": the size as "% 9" PRId64 would put it, a space for the
// sign and the digits, right-aligned in 9 columns. Done by hand because it
// runs once per file; values a real disk never gives (a month beyond 99, a
// negative size) take the general printf path.
void write_date_and_size(ListingStream& out, const host::FileFacts& facts) {
  int year = facts.date.year % 100;
  if (year < 0) year += 100;
  char text[64];
  int length = 0;
  bool plain = facts.date.month >= 0 && facts.date.month <= 99 && facts.date.day >= 0 &&
               facts.date.day <= 99 && facts.size >= 0;
  if (plain) {
    char digits[24];
    char* digits_end = std::to_chars(digits, digits + sizeof digits, facts.size).ptr;
    int digit_count = static_cast<int>(digits_end - digits);
    char* at = text;
    *at++ = ' ';
    at = two_digits(at, facts.date.month);
    *at++ = '-';
    at = two_digits(at, facts.date.day);
    *at++ = '-';
    at = two_digits(at, year);
    *at++ = ' ';
    for (int pad = 9 - 1 - digit_count; pad > 0; --pad) *at++ = ' ';
    *at++ = ' ';
    std::memcpy(at, digits, static_cast<std::size_t>(digit_count));
    at += digit_count;
    *at++ = ' ';
    length = static_cast<int>(at - text);
  } else {
    length = std::snprintf(text, sizeof text, " %02d-%02d-%02d % 9" PRId64 " ", facts.date.month,
                           facts.date.day, year, facts.size);
  }
  if (length > 0) out.put(std::string_view(text, static_cast<std::size_t>(length)));
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '\\' || c == '/') return false;
  }
  return true;
}

namespace {

// The description's output gathered in a local block and handed to the
// stream in one piece.
class DescriptionText {
 public:
  // `has_line_feed`: whether the description holds a LF byte anywhere.
  DescriptionText(ListingStream& out, bool has_line_feed)
      : out_(out), has_line_feed_(has_line_feed) {}
  // Not left to a destructor: a failed write throws.
  void finish() {
    out_.put_bytes(text_, used_);
    used_ = 0;
  }

  void line_break() {
    make_room(2 + kContinuationIndent);
    text_[used_++] = '\r';
    text_[used_++] = '\n';
    std::memset(text_ + used_, ' ', kContinuationIndent);
    used_ += kContinuationIndent;
  }
  void end_line() {
    make_room(2);
    text_[used_++] = '\r';
    text_[used_++] = '\n';
  }
  // " words": one or more words as they stand in the description, where
  // single spaces part them; a line feed becomes CR LF as everywhere.
  void words(const char* from, const char* to) {
    std::size_t size = static_cast<std::size_t>(to - from);
    if (2 * size + 1 > sizeof text_) {  // only from outside a list file
      out_.put_bytes(text_, used_);
      used_ = 0;
      out_.put(' ');
      out_.put(std::string_view(from, size));
      return;
    }
    make_room(2 * size + 1);
    text_[used_++] = ' ';
    if (!has_line_feed_) {
      std::memcpy(text_ + used_, from, size);
      used_ += size;
      return;
    }
    for (; from != to; ++from) {
      if (*from == '\n') text_[used_++] = '\r';
      text_[used_++] = *from;
    }
  }

 private:
  void make_room(std::size_t size) {
    if (used_ + size <= sizeof text_) return;
    out_.put_bytes(text_, used_);
    used_ = 0;
  }

  ListingStream& out_;
  bool has_line_feed_;
  char text_[2048];
  std::size_t used_ = 0;
};

}  // namespace

// Words that follow each other on a line with one space between them, as
// most do, are copied as one run rather than word by word.
void write_description(ListingStream& out, std::string_view description) {
  DescriptionText text(out, std::memchr(description.data(), '\n', description.size()) != nullptr);
  const char* at = description.data();
  const char* end = at + description.size();
  const char* run = nullptr;  // the words waiting to be copied
  const char* run_end = nullptr;
  auto copy_run = [&] {
    if (run) text.words(run, run_end);
    run = nullptr;
  };
  int width = 0;
  while (true) {
    while (at < end && *at == ' ') ++at;
    if (at == end) break;
    const char* word = at;
    while (at < end && *at != ' ') ++at;

    int word_columns = static_cast<int>(at - word);  // at most the field's 344
    width += word_columns + 1;
    if (width > kDescriptionColumns) {
      copy_run();
      text.line_break();
      width = word_columns + 1;
    }
    if (run && word == run_end + 1) {
      run_end = at;
    } else {
      copy_run();
      run = word;
      run_end = at;
    }
  }
  copy_run();
  text.end_line();
  text.finish();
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

    std::string_view name(entry.name, entry.name_size);
    out.put(name);
    out.spaces(kNameColumns - static_cast<int>(name.size()));
    if (found == host::LookUp::found) {
      write_date_and_size(out, *facts);
      tallies.count(facts->size);
    } else {
      out.put(kOfflineMarker);
    }
    write_description(out, std::string_view(entry.description, entry.description_size));
  }
}

}  // namespace listing
