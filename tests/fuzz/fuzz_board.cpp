/*
 * Turns a Board into a flat run of tagged records and back, and works out the disk names for what
 * a board describes. encode() writes its records through put_record(); decode() cuts its input
 * into records and hands them to apply(), which changes a default Board step by step. Order
 * matters for areas: a list or entry-file record belongs to the area started last, so it has to
 * follow that area's own record. disk_directory() and disk_file_name() return an empty string for
 * what cannot be laid out.
 */
#include "fuzz/fuzz_board.h"

#include <algorithm>
#include <string_view>

#include "host/posix/board_paths.h"

namespace fuzzboard {

namespace {

// Limits that keep one execution to a few milliseconds.
constexpr std::size_t kMaxAreas = 4;
constexpr std::size_t kMaxFilesPerArea = 12;
constexpr std::size_t kMaxPrivilegeText = 40;
// Shifts run from 8 to this one, which gives size_of() 29 powers of two to choose from.
constexpr int kLargestShift = 36;

// Record tags of the encoding: a tag byte, a 16-bit little-endian length,
// then that many bytes (fewer when the input ends first).
enum Tag : char {
  kPrivilege = 'P',
  kOutput = 'O',
  kConfig = 'C',
  kConfigDirectory = 'c',
  kConfigKind = 'k',
  kNoConfig = 'x',
  kAreaFile = 'F',
  kAreaFileDirectory = 'f',
  kAreaFileKind = 'a',
  kNoAreaFile = 'y',
  kArea = 'D',
  kList = 'L',
  kListKind = 'l',
  kEntryFile = 'E',
};

// Bytes past 65535 are cut off, because the length has to fit in two bytes. A record of 300 bytes
// gets the length bytes 0x2C and 0x01.
void put_record(std::string& out, char tag, const std::string& bytes) {
  std::size_t size = bytes.size() > 0xFFFF ? 0xFFFF : bytes.size();
  out += tag;
  out += static_cast<char>(size & 0xFF);
  out += static_cast<char>(size >> 8);
  out.append(bytes, 0, size);
}

// The remainder keeps the value inside the enum: 9 becomes 1, a directory. kKinds has to match the
// number of enumerators.
Kind kind_of(std::uint8_t byte) {
  return static_cast<Kind>(byte % kKinds);
}

void apply(Board& board, char tag, const std::string& bytes) {
  // A record without bytes counts as 0, which is Kind::regular or Output::plain.
  std::uint8_t first = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]);
  switch (tag) {
    case kPrivilege:
      // An argument cannot hold a NUL.
      board.privilege = bytes.substr(0, std::min(bytes.find('\0'), kMaxPrivilegeText));
      break;
    case kOutput:
      board.output = static_cast<Output>(first % kOutputs);
      break;
    case kConfig:
      board.config = bytes;
      break;
    case kConfigDirectory:
      board.config_is_directory = true;
      break;
    case kConfigKind:
      board.config_kind = kind_of(first);
      break;
    case kNoConfig:
      // No record sets this back to true, so a later config record changes the bytes while the
      // file stays absent.
      board.has_config = false;
      break;
    case kAreaFile:
      board.area_file = bytes;
      break;
    case kAreaFileDirectory:
      board.area_file_is_directory = true;
      break;
    case kAreaFileKind:
      board.area_file_kind = kind_of(first);
      break;
    case kNoAreaFile:
      board.has_area_file = false;
      break;
    case kArea:
      if (board.areas.size() < kMaxAreas)
        board.areas.push_back({bytes, false, Kind::regular, {}, {}});
      break;
    case kList:
      // An empty list record still counts: the area then has a list file of zero bytes. With no
      // area yet, the record is dropped.
      if (!board.areas.empty()) {
        board.areas.back().has_list = true;
        board.areas.back().list_bytes = bytes;
      }
      break;
    case kListKind:
      if (!board.areas.empty()) {
        board.areas.back().has_list = true;
        board.areas.back().list_kind = kind_of(first);
      }
      break;
    case kEntryFile:
      // The first byte is the kind, the second the size code and the rest the name, so a shorter
      // record cannot describe a file.
      if (!board.areas.empty() && board.areas.back().files.size() < kMaxFilesPerArea &&
          bytes.size() >= 2) {
        board.areas.back().files.push_back(
            {kind_of(first), static_cast<std::uint8_t>(bytes[1]), bytes.substr(2)});
      }
      break;
    default:
      break;  // unknown tags are skipped, so mutations rarely waste an input
  }
}

}  // namespace

std::int64_t size_of(std::uint8_t size_code) {
  if (size_code < 200) return size_code;
  // Codes from 200 on cycle through the shifts: 200 gives 256 bytes, 228 gives 64 GiB and 229 is
  // back at 256 bytes.
  int shift = 8 + (size_code - 200) % (kLargestShift - 7);
  return std::int64_t{1} << shift;
}

// Flags and kinds are written only where they differ from the defaults, since decode() starts from
// a default Board. The limits on areas and files are not applied here; decode() drops what exceeds
// them.
std::string encode(const Board& board) {
  std::string out;
  put_record(out, kPrivilege, board.privilege);
  if (board.output != Output::plain) {
    put_record(out, kOutput, std::string(1, static_cast<char>(board.output)));
  }
  if (!board.has_config) put_record(out, kNoConfig, "");
  if (board.config_is_directory) put_record(out, kConfigDirectory, "");
  if (board.config_kind != Kind::regular) {
    put_record(out, kConfigKind, std::string(1, static_cast<char>(board.config_kind)));
  }
  put_record(out, kConfig, board.config);
  if (!board.has_area_file) put_record(out, kNoAreaFile, "");
  if (board.area_file_is_directory) put_record(out, kAreaFileDirectory, "");
  if (board.area_file_kind != Kind::regular) {
    put_record(out, kAreaFileKind, std::string(1, static_cast<char>(board.area_file_kind)));
  }
  put_record(out, kAreaFile, board.area_file);
  for (const AreaDirectory& area : board.areas) {
    put_record(out, kArea, area.path);
    // A list that is not a regular file has its kind written in place of its bytes, so list_bytes
    // do not survive the round trip.
    if (area.has_list && area.list_kind != Kind::regular) {
      put_record(out, kListKind, std::string(1, static_cast<char>(area.list_kind)));
    } else if (area.has_list) {
      put_record(out, kList, area.list_bytes);
    }
    for (const EntryFile& file : area.files) {
      std::string bytes;
      bytes += static_cast<char>(file.kind);
      bytes += static_cast<char>(file.size_code);
      put_record(out, kEntryFile, bytes + file.name);
    }
  }
  return out;
}

Board decode(const std::uint8_t* data, std::size_t size) {
  Board board;
  std::size_t at = 0;
  // A record needs its three header bytes; one or two bytes left over at the end are ignored.
  while (at + 3 <= size) {
    char tag = static_cast<char>(data[at]);
    std::size_t length = data[at + 1] | (std::size_t{data[at + 2]} << 8);
    at += 3;
    // The loop condition keeps at within size, so the subtraction cannot wrap.
    if (length > size - at) length = size - at;
    apply(board, tag, std::string(reinterpret_cast<const char*>(data + at), length));
    at += length;
  }
  return board;
}

std::string disk_directory(const std::string& area_path) {
  constexpr std::size_t kMaxComponents = 8;
  constexpr std::size_t kMaxComponent = 100;
  // The program's own reading of a stored path: which prefix is a drive,
  // what separates components. A rooted path is found under the board's
  // home first, which is where it is laid out.
  host::posix::BoardPath path = host::posix::split_board_path(area_path);
  if (path.components.size() > kMaxComponents) return {};
  std::string directory;
  for (const std::string& component : path.components) {
    if (component == "." || component == ".." || component.size() > kMaxComponent ||
        component.find('\0') != std::string::npos) {
      return {};
    }
    if (!directory.empty()) directory += '/';
    directory += component;
  }
  return directory;
}

std::string disk_file_name(const std::string& name) {
  constexpr std::size_t kMaxName = 100;
  // The view is given its length because a plain C string would end before the NUL and let names
  // holding one through.
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxName ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return {};
  }
  return name;
}

std::string output_name(const Board& board) {
  // With no area, or a first area that cannot be laid out, the prefix stays empty and the list
  // names fall in the board's top directory.
  std::string first_area = board.areas.empty() ? "" : disk_directory(board.areas.front().path);
  if (!first_area.empty()) first_area += '/';
  switch (board.output) {
    case Output::plain:
      return "OUT.TXT";
    case Output::config:
      return "CONFIG.BBS";
    case Output::area_file:
      return "FILEAREA.BBS";
    case Output::first_list:
      return first_area + "KESTRANO.BBS";
    case Output::config_lower_case:
      return "config.bbs";
    case Output::first_list_lower_case:
      return first_area + "kestrano.bbs";
    case Output::full_device:
      return "/dev/full";
  }
  return "OUT.TXT";
}

}  // namespace fuzzboard
