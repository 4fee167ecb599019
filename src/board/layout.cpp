/*
 * Cuts one field's text out of a raw record as a view into the record's own bytes, without
 * copying.
 */
#include "board/layout.h"

#include <cstring>

namespace board {

std::string_view text_field(const unsigned char* record, std::size_t available, Field field) {
  if (available <= field.offset) return {};
  // With 100 bytes read, the path field at 43 gets 57 bytes, not 61.
  std::size_t width = available - field.offset;
  if (width > field.width) width = field.width;
  const char* start = reinterpret_cast<const char*>(record + field.offset);
  const void* nul = std::memchr(start, '\0', width);
  std::size_t length =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : width;
  return {start, length};
}

}  // namespace board
