// The names of one area directory with their facts, read in one
// enumeration of the directory: one request (and, on a share, a few round
// trips) instead of one per listed file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/windows/file_facts.h"

namespace host::windows {

class AreaNames {
 public:
  struct File {
    std::uint32_t name_at;      // in names_
    std::uint32_t name_length;  // UTF-16 units
    Facts facts;
  };

  // Reads the names of the directory that `directory_prefix` names (with
  // its trailing separator or drive, or empty for the current directory).
  // False, keeping nothing, when the directory could not be read whole or
  // holds more than `most_files` names: then its names are looked up one
  // by one, which meets any failure by itself.
  bool read(const std::wstring& directory_prefix, std::size_t most_files);

  // The file of that name: the one spelled exactly so, else the first in
  // the directory's order whose name is equal ignoring case, unit by unit
  // as the file system compares names; null when there is none.
  const File* find(std::wstring_view name) const;

  std::wstring_view name_of(const File& file) const {
    return {names_.data() + file.name_at, file.name_length};
  }

  // Frees the names.
  void clear();

 private:
  void index();

  std::vector<File> files_;
  std::vector<wchar_t> names_;
  std::vector<std::uint32_t> slots_;  // open addressing: file number + 1, 0 free
};

}  // namespace host::windows
