#include "host/windows/file_facts.h"

namespace host::windows {

// The one table of error codes. Absent are only the errors that mean the
// name is not there for us, as ENOENT, ENOTDIR and EACCES are on POSIX.
// Everything else, network and device errors among them (53, 64, 67, 21,
// 1117, ...), and a name too long for the API even in its \\?\ form, is a
// failure to answer, never an offline file.
ErrorClass class_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:  // a name the file system refuses
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:  // no such drive: a path of a drive not there
    case ERROR_ACCESS_DENIED:  // also a directory opened as a file
    case ERROR_DELETE_PENDING:
    case ERROR_PIPE_BUSY:              // a pipe, which is no file of a disk anyway
    case ERROR_CANT_RESOLVE_FILENAME:  // links in a loop
    case ERROR_INVALID_REPARSE_DATA:   // a link that leads nowhere
    case ERROR_CANT_ACCESS_FILE:       // a link of a kind the system cannot follow
      return ErrorClass::absent;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrorClass::busy;
    default:
      return ErrorClass::failed;
  }
}

namespace {

constexpr ULONGLONG kBusyWaitMilliseconds = 1000;
constexpr DWORD kBusyRetryMilliseconds = 50;

}  // namespace

HANDLE open_existing(const std::wstring& api_path, DWORD access, DWORD flags, bool wait_while_busy,
                     DWORD& error) {
  ULONGLONG deadline = GetTickCount64() + kBusyWaitMilliseconds;
  for (;;) {
    HANDLE handle = CreateFileW(api_path.c_str(), access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, flags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    error = GetLastError();
    if (!wait_while_busy || class_of(error) != ErrorClass::busy || GetTickCount64() >= deadline) {
      return INVALID_HANDLE_VALUE;
    }
    Sleep(kBusyRetryMilliseconds);
  }
}

namespace {

LookUp look_up_of_error(DWORD error) {
  return class_of(error) == ErrorClass::absent ? LookUp::absent : LookUp::failed;
}

// A file that cannot even be asked about by its path (the system's paging
// file, a file locked whole) still has its directory entry.
LookUp facts_of_directory_entry(const std::wstring& api_path, Facts& facts) {
  WIN32_FIND_DATAW data;
  HANDLE find =
      FindFirstFileExW(api_path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return look_up_of_error(GetLastError());
  FindClose(find);
  facts = {data.dwFileAttributes, data.ftCreationTime, data.ftLastWriteTime,
           (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
  return LookUp::found;
}

// The attributes of a link describe the link itself, so a link is opened
// to reach its target. Asking needs no access right, so other programs'
// sharing modes cannot stand in the way.
LookUp facts_of_link_target(const std::wstring& api_path, Facts& facts) {
  DWORD error = 0;
  HANDLE handle = open_existing(api_path, 0, FILE_FLAG_BACKUP_SEMANTICS, false, error);
  if (handle == INVALID_HANDLE_VALUE) return look_up_of_error(error);
  BY_HANDLE_FILE_INFORMATION info;
  LookUp found = LookUp::absent;
  if (GetFileType(handle) == FILE_TYPE_DISK) {
    found = GetFileInformationByHandle(handle, &info) ? LookUp::found : LookUp::failed;
  }
  CloseHandle(handle);
  if (found != LookUp::found) return found;
  facts = {info.dwFileAttributes, info.ftCreationTime, info.ftLastWriteTime,
           (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
  return LookUp::found;
}

}  // namespace

LookUp facts_at(const std::wstring& api_path, Facts& facts) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(api_path.c_str(), GetFileExInfoStandard, &data)) {
    DWORD error = GetLastError();
    if (class_of(error) == ErrorClass::busy) return facts_of_directory_entry(api_path, facts);
    return look_up_of_error(error);
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return facts_of_link_target(api_path, facts);
  }
  facts = {data.dwFileAttributes, data.ftCreationTime, data.ftLastWriteTime,
           (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
  return LookUp::found;
}

bool is_regular_file(DWORD attributes) {
  return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

namespace {

bool is_zero(const FILETIME& stamp) {
  return stamp.dwLowDateTime == 0 && stamp.dwHighDateTime == 0;
}

// The host's time zone with the rules in force in `year`: the zone's
// offsets and daylight-saving dates have changed over the years, and a
// stamp takes the rules of its own year, as on POSIX. Kept for the last
// year asked, as most stamps of a board share a few years.
const TIME_ZONE_INFORMATION* zone_in_year(WORD year) {
  // With daylight saving switched off in the settings, the zone as it is
  // set (the system's own), which then keeps standard time all year.
  static const bool daylight_saving_off = [] {
    DYNAMIC_TIME_ZONE_INFORMATION zone;
    return GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
           zone.DynamicDaylightTimeDisabled;
  }();
  if (daylight_saving_off) return nullptr;
  thread_local WORD cached_year = 0;
  thread_local bool cached_known = false;
  thread_local TIME_ZONE_INFORMATION cached_zone;
  if (year != cached_year) {
    cached_year = year;
    cached_known = GetTimeZoneInformationForYear(year, nullptr, &cached_zone) != 0;
  }
  return cached_known ? &cached_zone : nullptr;
}

// The local calendar date of a stamp, by the daylight-saving rules of the
// stamp's own date rather than of today.
bool to_local_date(const FILETIME& stamp, LocalDate& date) {
  SYSTEMTIME universal, local;
  if (!FileTimeToSystemTime(&stamp, &universal)) return false;
  // Without the rules of that year, the zone's present ones.
  if (!SystemTimeToTzSpecificLocalTime(zone_in_year(universal.wYear), &universal, &local)) {
    return false;
  }
  date = {local.wMonth, local.wDay, local.wYear};
  return true;
}

// The date shown for a file: its creation stamp, or its last-write stamp
// when the file system keeps no creation stamp (it reads zero); 01-01-80
// when neither converts.
LocalDate date_of(const FILETIME& created, const FILETIME& written) {
  LocalDate date;
  if (!is_zero(created) && to_local_date(created, date)) return date;
  if (to_local_date(written, date)) return date;
  return {1, 1, 1980};
}

}  // namespace

FileFacts listed_facts(const Facts& facts) {
  return {static_cast<std::int64_t>(facts.size), date_of(facts.created, facts.written)};
}

}  // namespace host::windows
