// Fixed layouts of the board's binary files, written down once.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace board {

struct Field {
  std::size_t offset;
  std::size_t width;
};

// CONFIG.BBS: only the board name is read.
inline constexpr Field kConfigBoardName{597, 61};

// FILEAREA.BBS: one 169-byte record per area, no header.
inline constexpr std::size_t kAreaRecordSize = 169;
inline constexpr Field kAreaName{2, 41};
inline constexpr Field kAreaPath{43, 61};
inline constexpr Field kAreaPrivilege{165, 1};

// KESTRANO.BBS in each area directory: one 384-byte record per file.
inline constexpr std::size_t kEntryRecordSize = 384;
inline constexpr Field kEntryName{0, 18};
inline constexpr Field kEntryDescription{18, 344};
inline constexpr Field kEntryPrivilegeWord{362,
                                           2};  // little-endian; the privilege is its high byte

inline constexpr std::string_view kListFileName = "KESTRANO.BBS";
inline constexpr std::string_view kConfigFileName = "CONFIG.BBS";
inline constexpr std::string_view kAreaFileName = "FILEAREA.BBS";

// The text of a NUL-terminated field in a record of which only `available`
// bytes were read: it ends at the first NUL, at the field's width, or where
// the read bytes end, whichever comes first. Never reads outside the field.
// Inline, so that for a whole record of a fixed layout the bounds fold
// away and only the search for the NUL is left.
inline std::string_view text_field(const unsigned char* record, std::size_t available,
                                   Field field) {
  if (available <= field.offset) return {};
  std::size_t width = available - field.offset;
  if (width > field.width) width = field.width;
  const char* start = reinterpret_cast<const char*>(record + field.offset);
  const void* nul = std::memchr(start, '\0', width);
  std::size_t length =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : width;
  return {start, length};
}

}  // namespace board
