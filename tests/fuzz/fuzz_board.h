// The fuzz input as a small board: the bytes of the board files, a few area
// directories with their list files and entry files, the user privilege and
// the listing's name. The same encoding is written by the seed generator and
// read by the fuzz target, so every seed decodes to the board it describes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzboard {

// What an entry name or a list file is on disk.
enum class Kind : std::uint8_t {
  regular,
  directory,
  fifo,
  dangling_link,
  link_loop,
  link_to_regular,     // a link to the area's previous regular file
  link_to_device,      // a link to /dev/zero, which never ends
  link_to_unreadable,  // a link to /proc/self/mem, whose reading fails
};
constexpr int kKinds = 8;

struct EntryFile {
  Kind kind = Kind::regular;
  std::uint8_t size_code = 0;  // see size_of()
  std::string name;
};

struct AreaDirectory {
  std::string path;  // relative, separated by '\' or '/'
  bool has_list = false;
  Kind list_kind = Kind::regular;
  std::string list_bytes;
  std::vector<EntryFile> files;
};

// Which name the listing is given: most inputs use a plain name, most others
// name a board file, which the run must refuse to overwrite.
enum class Output : std::uint8_t {
  plain,
  config,
  area_file,
  first_list,
  config_lower_case,
  first_list_lower_case,
  full_device,  // every write fails
};
constexpr int kOutputs = 7;

struct Board {
  std::string privilege = "0";
  Output output = Output::plain;
  bool has_config = true;
  bool config_is_directory = false;
  Kind config_kind = Kind::regular;  // when not regular, replaces the bytes
  std::string config;
  bool has_area_file = true;
  bool area_file_is_directory = false;
  Kind area_file_kind = Kind::regular;
  std::string area_file;
  std::vector<AreaDirectory> areas;
};

// Sizes up to 199 bytes as they are; larger codes give powers of two up to
// 64 GiB, stored sparse.
std::int64_t size_of(std::uint8_t size_code);

std::string encode(const Board& board);
// Any bytes decode to some board; parts beyond the limits are dropped.
Board decode(const std::uint8_t* data, std::size_t size);

// The directory an area path stands for on disk, relative and made of '/'
// separated components; empty when it cannot be laid out (a component of
// "." or "..", a NUL, too long). The path is split as the program splits
// it, so the target and the program agree on which file is a board file: a
// leading drive letter is dropped (the board can store the area as
// C:\BBS\AREA and find it), and nothing else followed by ':' is a drive.
std::string disk_directory(const std::string& area_path);

// A name that can be created in an area directory, or empty.
std::string disk_file_name(const std::string& name);

// The listing name the board's Output stands for: always relative, inside
// the board.
std::string output_name(const Board& board);

}  // namespace fuzzboard
