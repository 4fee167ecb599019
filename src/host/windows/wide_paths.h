// Paths for the Windows API. Every call takes UTF-16; the board stores
// bytes, written by DOS programs in the machine's OEM code page (437 on US
// systems) or by Windows programs in its ANSI code page.
#pragma once

#include <string>
#include <string_view>

namespace host::windows {

// The wide spellings of a stored path or name to try in turn: by the OEM
// code page, then by the ANSI code page where that spelling differs. None
// for bytes that are empty, hold a NUL or convert by neither code page.
struct Spellings {
  std::wstring spelling[2];
  int count = 0;
};
Spellings spellings_of(std::string_view bytes);
// The same into `spellings`, whose strings keep their room from one name
// to the next.
void spell(std::string_view bytes, Spellings& spellings);

// `path` as the API takes it at any length: a path whose full form reaches
// MAX_PATH is made absolute and given the \\?\ (or \\?\UNC\) prefix; any
// other path is used as it is, with the API's own reading of it.
std::wstring api_path(const std::wstring& path);
// The same in place.
void make_api_path(std::wstring& path);

// The listing's name as the API takes it: the outfile as typed on the
// wide command line when `name` is the program's first argument, else
// `name` by the ANSI code page (as the C runtime made its arguments).
std::wstring outfile_api_path(std::string_view name);

}  // namespace host::windows
