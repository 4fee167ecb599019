// The names of one area directory, sorted for matching ignoring ASCII case.
// Built the first time an entry is not found by its exact spelling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host::posix {

class EntryIndex {
 public:
  // Reads the directory's names; an unreadable directory gives no names.
  void build(int directory_fd);
  void clear();
  bool built() const { return built_; }

  // The first name in byte order that equals `name` ignoring case and is
  // not spelled exactly like it; empty when there is none.
  std::string_view find_other_spelling(std::string_view name) const;

  // Whether the directory holds `name` as spelled, only spelled otherwise
  // (`other` is then find_other_spelling's answer), or not at all.
  enum class Match { none, exact, other_spelling };
  Match find(std::string_view name, std::string_view& other) const;

 private:
  std::string_view name_at(std::uint32_t offset) const;
  // The first name not ordered before `name` ignoring case.
  std::vector<std::uint32_t>::const_iterator first_equal(std::string_view name) const;

  bool built_ = false;
  std::string names_;                   // every name, each followed by a NUL
  std::vector<std::uint32_t> offsets_;  // into names_, sorted
};

}  // namespace host::posix
