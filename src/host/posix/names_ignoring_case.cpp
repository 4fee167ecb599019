/*
 * Orders two names by their first differing byte after folding, and by length where the shorter
 * runs out first.
 */
#include "host/posix/names_ignoring_case.h"

namespace host::posix {

int compare_ignoring_case(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char ca = fold_ascii(static_cast<unsigned char>(a[i]));
    unsigned char cb = fold_ascii(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // All n shared bytes matched, so a prefix sorts first: "AB" against "abc" gives -1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace host::posix
