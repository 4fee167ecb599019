#include "board_builder.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "board/layout.h"

namespace boardgen {

namespace {

// Writes the text into the field, cut at its width; the rest stays NUL.
void put_text(std::string& record, board::Field field, std::string_view text) {
  record.replace(field.offset, std::min(text.size(), field.width),
                 text.substr(0, std::min(text.size(), field.width)));
}

// Splits at '|' into at most `count` fields, the last taking the rest of the
// line; one space on either side of a field is dropped.
std::vector<std::string> split_fields(const std::string& line, std::size_t count) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (true) {
    std::size_t bar = fields.size() + 1 < count ? line.find('|', at) : std::string::npos;
    std::string field = line.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
    if (!field.empty() && field.front() == ' ') field.erase(0, 1);
    if (!field.empty() && field.back() == ' ') field.pop_back();
    fields.push_back(field);
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  return fields;
}

}  // namespace

Entry entry(std::string name, std::string description, int privilege) {
  return {std::move(name), std::move(description), static_cast<std::uint16_t>(privilege << 8)};
}

std::string config_file(std::string_view board_name) {
  std::string bytes(board::kConfigBoardName.offset + board::kConfigBoardName.width + 64, '\0');
  put_text(bytes, board::kConfigBoardName, board_name);
  return bytes;
}

std::string area_record(const Area& area) {
  std::string record(board::kAreaRecordSize, '\0');
  put_text(record, board::kAreaName, area.name);
  put_text(record, board::kAreaPath, area.path);
  record[board::kAreaPrivilege.offset] = static_cast<char>(area.privilege);
  return record;
}

std::string area_file(const std::vector<Area>& areas) {
  std::string bytes;
  for (const Area& area : areas) bytes += area_record(area);
  return bytes;
}

std::string entry_record(const Entry& entry) {
  std::string record(board::kEntryRecordSize, '\0');
  put_text(record, board::kEntryName, entry.name);
  put_text(record, board::kEntryDescription, entry.description);
  record[board::kEntryPrivilegeWord.offset] = static_cast<char>(entry.privilege_word & 0xFF);
  record[board::kEntryPrivilegeWord.offset + 1] = static_cast<char>(entry.privilege_word >> 8);
  return record;
}

std::string list_file(const std::vector<Entry>& entries) {
  std::string bytes;
  for (const Entry& e : entries) bytes += entry_record(e);
  return bytes;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void make_sized_file(const std::filesystem::path& path, std::int64_t size) {
  write_file(path, "");
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
}

// Manifest lines, fields separated by " | "; '#' starts a comment line:
//   home | DIR                          where CONFIG.BBS and FILEAREA.BBS go
//   board | NAME
//   (the last field of a line takes the rest of it, '|' included)
//   area | PRIVILEGE | STORED PATH | NAME | DIR    DIR holds its KESTRANO.BBS
//   entry | PRIVILEGE | FILE NAME | DESCRIPTION   adds to the last area
//   file | PATH | SIZE                           a file on disk
// DIR and PATH are host paths relative to the board's root.
void build_from_manifest(std::string_view manifest, const std::filesystem::path& root) {
  std::filesystem::path home = root;
  std::string board_name;
  std::vector<Area> areas;
  std::vector<std::filesystem::path> list_dirs;
  std::vector<std::vector<Entry>> lists;

  std::istringstream in{std::string(manifest)};
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = split_fields(line, 2);
    auto need = [&](std::size_t count) {
      f = split_fields(line, count);
      if (f.size() != count) {
        throw std::runtime_error("manifest line " + std::to_string(number) + ": expected " +
                                 std::to_string(count) + " fields");
      }
    };
    if (f[0] == "home") {
      need(2);
      home = root / f[1];
    } else if (f[0] == "board") {
      need(2);
      board_name = f[1];
    } else if (f[0] == "area") {
      need(5);
      areas.push_back({f[3], f[2], std::stoi(f[1])});
      list_dirs.push_back(root / f[4]);
      lists.emplace_back();
    } else if (f[0] == "entry") {
      need(4);
      if (lists.empty())
        throw std::runtime_error("manifest line " + std::to_string(number) +
                                 ": entry before any area");
      lists.back().push_back(entry(f[2], f[3], std::stoi(f[1])));
    } else if (f[0] == "file") {
      need(3);
      make_sized_file(root / f[1], std::stoll(f[2]));
    } else {
      throw std::runtime_error("manifest line " + std::to_string(number) + ": unknown '" + f[0] +
                               "'");
    }
  }
  write_file(home / board::kConfigFileName, config_file(board_name));
  write_file(home / board::kAreaFileName, area_file(areas));
  for (std::size_t i = 0; i < areas.size(); ++i) {
    write_file(list_dirs[i] / board::kListFileName, list_file(lists[i]));
  }
}

}  // namespace boardgen
