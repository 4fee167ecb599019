// Names compared as the board's DOS disk compared them: ASCII letters
// alike in either case, every other byte as it is.
#pragma once

#include <string_view>

namespace host::posix {

// An ASCII letter in lower case; every other byte as it is.
inline unsigned char fold_ascii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

// Orders names byte by byte with ASCII letters folded to lower case.
int compare_ignoring_case(std::string_view a, std::string_view b);
inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && compare_ignoring_case(a, b) == 0;
}

}  // namespace host::posix
