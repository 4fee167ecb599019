#include "listing/entries.h"

#include <cinttypes>
#include <cstdio>

namespace listing {

namespace {

constexpr int kNameColumns = 12;
constexpr int kDescriptionColumns = 40;
constexpr int kContinuationIndent = 32;
constexpr std::string_view kOfflineMarker = " 01-01-80 <OFFLINE> ";

void write_date_and_size(ListingStream& out, const host::FileFacts& facts) {
  int year = facts.date.year % 100;
  if (year < 0) year += 100;
  char text[64];
  int length = std::snprintf(text, sizeof text, " %02d-%02d-%02d % 9" PRId64 " ", facts.date.month,
                             facts.date.day, year, facts.size);
  if (length > 0) out.put(std::string_view(text, static_cast<std::size_t>(length)));
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/") == std::string_view::npos;
}

void write_description(ListingStream& out, std::string_view description) {
  int width = 0;
  std::size_t at = 0;
  while (true) {
    at = description.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    std::size_t end = description.find(' ', at);
    if (end == std::string_view::npos) end = description.size();
    std::string_view word = description.substr(at, end - at);
    at = end;

    int word_columns = static_cast<int>(word.size());  // at most the field's 344
    width += word_columns + 1;
    if (width > kDescriptionColumns) {
      out.put('\n');
      out.spaces(kContinuationIndent);
      width = word_columns + 1;
    }
    out.put(' ');
    out.put(word);
  }
  out.put('\n');
}

void write_entries(board::RecordReader& list, int user_privilege, host::Disk& disk,
                   ListingStream& out, Tallies& tallies) {
  board::ListEntry entry;
  while (board::read_entry(list, entry)) {
    if (entry.privilege > user_privilege) continue;

    out.put(entry.name);
    out.spaces(kNameColumns - static_cast<int>(entry.name.size()));

    host::FileFacts facts{};
    if (is_plain_file_name(entry.name) && disk.look_up(entry.name, facts)) {
      write_date_and_size(out, facts);
      tallies.count(facts.size);
    } else {
      out.put(kOfflineMarker);
    }
    write_description(out, entry.description);
  }
}

}  // namespace listing
