// Writes the board's binary files from readable descriptions: used by the
// tests, the sample board and the synthetic board generator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace boardgen {

struct Area {
  std::string name;  // more than 40 bytes leave no NUL in the 41-byte field
  std::string path;  // as stored, e.g. C:\BBS\FILES\UTIL
  int privilege = 0;
};

struct Entry {
  std::string name;  // 18 bytes or more leave no NUL in the field
  std::string description;
  std::uint16_t privilege_word = 0;  // the entry's privilege is the high byte
};

// An entry of privilege 0-255 as the board writes it.
Entry entry(std::string name, std::string description, int privilege = 0);

// Bytes of the board's files.
std::string config_file(std::string_view board_name);
std::string area_record(const Area& area);
std::string area_file(const std::vector<Area>& areas);
std::string entry_record(const Entry& entry);
std::string list_file(const std::vector<Entry>& entries);

// Host files.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// A file of `size` bytes that takes no disk space (sparse).
void make_sized_file(const std::filesystem::path& path, std::int64_t size);

// Builds a board from a manifest (see tools/sample-board.txt) under `root`.
// Throws std::runtime_error naming the line of a malformed manifest.
void build_from_manifest(std::string_view manifest, const std::filesystem::path& root);

}  // namespace boardgen
