// What the Windows host asks of files: what an error code means, opening
// an existing file, a file's facts by its path, and its date.
#pragma once

#include "host/windows/windows_api.h"

#include <cstdint>
#include <string>

#include "host/disk.h"

namespace host::windows {

// What a failed call's error code says about the name it was given.
enum class ErrorClass {
  absent,  // not there for us: no such file or path, a bad name, a directory, no access
  busy,    // another program holds the file without sharing it, or locks it
  failed,  // the disk or the network failed to answer: the run cannot tell
};
ErrorClass class_of(DWORD error);

// Opens an existing file (any link followed) with `access`, sharing
// everything. With `wait_while_busy`, a file another program holds
// without sharing is tried again for about a second, as the board
// software holds its files only while it writes them. On failure returns
// INVALID_HANDLE_VALUE with the error in `error`.
HANDLE open_existing(const std::wstring& api_path, DWORD access, DWORD flags, bool wait_while_busy,
                     DWORD& error);

// What the listing needs of a file, as every way of asking reports it.
struct Facts {
  DWORD attributes = 0;
  FILETIME created{};
  FILETIME written{};
  std::uint64_t size = 0;
};

// The facts of the file at `api_path`, through any link.
LookUp facts_at(const std::wstring& api_path, Facts& facts);

// A file that is neither a directory nor a device.
bool is_regular_file(DWORD attributes);

// The found file's size and date, as the listing shows them.
FileFacts listed_facts(const Facts& facts);

}  // namespace host::windows
