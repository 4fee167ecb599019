/*
 * Lists a directory once and then answers name look-ups from memory, ignoring case. The reading
 * pass packs the names end to end in one buffer, and a hash table is built only after the whole
 * listing has succeeded. Hashing and comparing fold case through the same function, so names that
 * compare equal start probing at the same slot.
 */
#include "host/windows/area_names.h"

#include <cwchar>
#include <new>

#include "host/windows/wide_paths.h"

// The file system's own upper-casing of one UTF-16 unit (its case table),
// which the case-insensitive name comparisons of the system use; no
// language's rules.
extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR unit);

namespace host::windows {
namespace {

wchar_t upper(wchar_t unit) {
  if (unit < 0x80) return (unit >= L'a' && unit <= L'z') ? unit - L'a' + L'A' : unit;
  return RtlUpcaseUnicodeChar(unit);
}

std::uint32_t hash_ignoring_case(std::wstring_view name) {
  std::uint32_t hash = 2166136261u;
  for (wchar_t unit : name) hash = (hash ^ static_cast<std::uint16_t>(upper(unit))) * 16777619u;
  return hash;
}

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool is_dot_or_dot_dot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

}  // namespace

bool AreaNames::read(const std::wstring& directory_prefix, std::size_t most_files) {
  clear();
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(api_path(directory_prefix + L"*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool whole = true;
  try {
    do {
      if (is_dot_or_dot_dot(data.cFileName)) continue;
      // Tested before adding, so exactly most_files names still count as whole; one more gives up.
      if (files_.size() == most_files) {
        whole = false;
        break;
      }
      std::size_t length = std::wcslen(data.cFileName);
      // The offset is taken before the name is appended: after AB, the name C.TXT gets offset 2
      // and length 5.
      files_.push_back(
          {static_cast<std::uint32_t>(names_.size()),
           static_cast<std::uint32_t>(length),
           {data.dwFileAttributes, data.ftCreationTime, data.ftLastWriteTime,
            (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow}});
      names_.insert(names_.end(), data.cFileName, data.cFileName + length);
    } while (FindNextFileW(find, &data));
    // Must precede FindClose, which may change the last error.
    if (whole && GetLastError() != ERROR_NO_MORE_FILES) whole = false;
    if (whole) index();
  } catch (const std::bad_alloc&) {
    whole = false;
  }
  FindClose(find);
  if (!whole) clear();
  return whole;
}

// A table of at least twice as many slots as files, so that probe runs
// stay short.
void AreaNames::index() {
  // A power of two, so that size - 1 works as a mask: 8 files get 16 slots, 9 get 32. Free slots
  // always remain, which ends every probe.
  std::size_t size = 16;
  while (size < 2 * files_.size()) size *= 2;
  slots_.assign(size, 0);
  for (std::size_t number = 0; number < files_.size(); ++number) {
    std::size_t slot = hash_ignoring_case(name_of(files_[number])) & (size - 1);
    while (slots_[slot] != 0) slot = (slot + 1) & (size - 1);
    slots_[slot] = static_cast<std::uint32_t>(number + 1);
  }
}

// Files equal ignoring case sit in one probe run, in the directory's order.
const AreaNames::File* AreaNames::find(std::wstring_view name) const {
  // Without a table, the mask below would wrap around.
  if (slots_.empty()) return nullptr;
  std::size_t mask = slots_.size() - 1;
  const File* first_match = nullptr;
  for (std::size_t slot = hash_ignoring_case(name) & mask; slots_[slot] != 0;
       slot = (slot + 1) & mask) {
    const File& file = files_[slots_[slot] - 1];
    std::wstring_view candidate = name_of(file);
    if (candidate == name) return &file;
    // The search goes on for an exact spelling: with Readme listed before README, README finds the
    // second and readme the first.
    if (!first_match && equal_ignoring_case(candidate, name)) first_match = &file;
  }
  return first_match;
}

// Swapping releases the capacity too; pointers from find end here.
void AreaNames::clear() {
  std::vector<File>().swap(files_);
  std::vector<wchar_t>().swap(names_);
  std::vector<std::uint32_t>().swap(slots_);
}

}  // namespace host::windows
