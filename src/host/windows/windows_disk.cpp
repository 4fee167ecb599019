// The Disk of a Windows host. The board's paths are native here: drive
// letters, backslashes and case-insensitive names are the file system's
// own, so every stored path goes to the ANSI API byte for byte.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <string>

#include "host/disk.h"

namespace host {

namespace windows {
namespace {

// A path for the ANSI API. A stored path never holds a NUL (its field ends
// at the first one), but a NUL would cut the path short: refuse it.
bool to_api_path(std::string_view path, std::string& api_path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  api_path.assign(path);
  return true;
}

// Errors that say a name is not there for us (no such file or path, a
// name the file system refuses, no access, a file another program holds,
// a network name that does not answer, a link that leads nowhere), as
// against the disk failing to answer.
bool is_absent_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_PARAMETER:
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DELETE_PENDING:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_PIPE_BUSY:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_INVALID_REPARSE_DATA:
      return true;
    default:
      return false;
  }
}

class WindowsBoardFile : public BoardFile {
 public:
  explicit WindowsBoardFile(HANDLE handle) : handle_(handle) {}
  ~WindowsBoardFile() override { CloseHandle(handle_); }
  bool read(unsigned char* buffer, std::size_t size, std::size_t& got) override {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD read = 0;
    bool read_ok = ReadFile(handle_, buffer, chunk, &read, nullptr) != 0;
    got = read_ok ? read : 0;
    return read_ok;
  }

 private:
  HANDLE handle_;
};

class WindowsOutputFile : public OutputFile {
 public:
  explicit WindowsOutputFile(HANDLE handle) : handle_(handle) {}
  ~WindowsOutputFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool write(const char* bytes, std::size_t size) override {
    while (size > 0) {
      DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
      DWORD put = 0;
      if (!WriteFile(handle_, bytes, chunk, &put, nullptr) || put == 0) return false;
      bytes += put;
      size -= put;
    }
    return true;
  }
  bool close() override {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }
  // Through the handle, so that only this very file goes.
  void remove() override {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(handle_, FileDispositionInfo, &disposition, sizeof disposition);
    close();
  }

 private:
  HANDLE handle_;
};

// The identity of a file: its volume and its index on the volume.
struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool known = false;
};

FileIdentity identity_of_handle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return {};
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, true};
}

bool same_identity(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.volume == b.volume && a.index_high == b.index_high &&
         a.index_low == b.index_low;
}

// Opens an existing file or directory only to ask about it, through any
// link. Asking needs no access right, so other programs' sharing modes
// cannot stand in the way.
HANDLE open_for_facts(const std::string& path) {
  return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The identity of the file at `path`, through any link; `absent` tells
// whether a failure means that no such file is there for us.
bool identity_of(std::string_view path, FileIdentity& identity, bool& absent) {
  absent = true;
  std::string api_path;
  if (!to_api_path(path, api_path)) return false;
  HANDLE handle = open_for_facts(api_path);
  if (handle == INVALID_HANDLE_VALUE) {
    absent = is_absent_error(GetLastError());
    return false;
  }
  identity = identity_of_handle(handle);
  absent = false;
  CloseHandle(handle);
  return identity.known;
}

// Opens a board file for reading: a regular file on a disk, and never the
// listing. Without backup semantics a directory cannot be opened; a device
// or pipe opens, and is refused by its type before anything is read.
OpenedFile open_board_path(std::string_view stored_path, const FileIdentity& listing) {
  std::string api_path;
  if (!to_api_path(stored_path, api_path)) return {nullptr, OpenFailure::cannot_open};
  // Sharing deletion too: the listing is open with the right to delete it.
  HANDLE handle = CreateFileA(
      api_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    bool absent = is_absent_error(GetLastError());
    return {nullptr, absent ? OpenFailure::cannot_open : OpenFailure::read_failed};
  }
  OpenFailure failure = OpenFailure::none;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    failure = OpenFailure::cannot_open;
  } else {
    FileIdentity identity = identity_of_handle(handle);
    if (!identity.known) {
      failure = OpenFailure::read_failed;
    } else if (same_identity(identity, listing)) {
      failure = OpenFailure::is_listing;
    }
  }
  if (failure != OpenFailure::none) {
    CloseHandle(handle);
    return {nullptr, failure};
  }
  return {std::make_unique<WindowsBoardFile>(handle), OpenFailure::none};
}

// The part of the list file's stored path that names its directory, kept
// with its trailing separator (or drive) so that an entry's name can be
// appended as it is: "C:\BBS\FILES\" or "D:" or "" (the current directory).
std::string area_prefix_of(std::string_view list_path) {
  std::size_t separator = list_path.find_last_of("\\/");
  if (separator != std::string_view::npos) return std::string(list_path.substr(0, separator + 1));
  if (list_path.size() >= 2 && list_path[1] == ':') return std::string(list_path.substr(0, 2));
  return {};
}

unsigned char upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

// The device names Windows finds in every directory, with any extension
// ("NUL.TXT" is the null device too). Superscript digits as in the
// Western ANSI code page.
bool is_device_name(std::string_view name) {
  std::size_t dot = name.find('.');
  std::string base(name.substr(0, dot));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(upper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0)) {
    unsigned char digit = static_cast<unsigned char>(base[3]);
    return (digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
  }
  return false;
}

// The listing refuses names with a directory part. Here a name must also
// not reach elsewhere in other ways: "D:X" is relative to drive D's
// current directory, "X:S" is a stream of X, wildcards would match other
// names and device names open no file of the area.
bool stays_in_area(std::string_view name) {
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::strchr(":*?\"<>|", c)) return false;
  }
  return !is_device_name(name);
}

bool is_zero(const FILETIME& stamp) {
  return stamp.dwLowDateTime == 0 && stamp.dwHighDateTime == 0;
}

bool to_local_date(const FILETIME& stamp, LocalDate& date) {
  FILETIME local;
  SYSTEMTIME calendar;
  if (!FileTimeToLocalFileTime(&stamp, &local) || !FileTimeToSystemTime(&local, &calendar)) {
    return false;
  }
  date = {calendar.wMonth, calendar.wDay, calendar.wYear};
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

// What the listing needs of a file, as both ways of asking report it.
struct Facts {
  DWORD attributes;
  FILETIME created;
  FILETIME written;
  DWORD size_high;
  DWORD size_low;
};

// The facts of the file at `path`, through any link: the attributes of a
// link describe the link itself, so a link is opened to reach its target.
LookUp facts_of(const std::string& path, Facts& facts) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    return is_absent_error(GetLastError()) ? LookUp::absent : LookUp::failed;
  }
  facts = {data.dwFileAttributes, data.ftCreationTime, data.ftLastWriteTime, data.nFileSizeHigh,
           data.nFileSizeLow};
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return LookUp::found;

  HANDLE handle = open_for_facts(path);
  if (handle == INVALID_HANDLE_VALUE) {
    return is_absent_error(GetLastError()) ? LookUp::absent : LookUp::failed;
  }
  BY_HANDLE_FILE_INFORMATION info;
  LookUp found = LookUp::absent;
  if (GetFileType(handle) == FILE_TYPE_DISK) {
    found = GetFileInformationByHandle(handle, &info) ? LookUp::found : LookUp::failed;
  }
  CloseHandle(handle);
  if (found != LookUp::found) return found;
  facts = {info.dwFileAttributes, info.ftCreationTime, info.ftLastWriteTime, info.nFileSizeHigh,
           info.nFileSizeLow};
  return LookUp::found;
}

bool is_regular_file(DWORD attributes) {
  return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

class WindowsDisk : public Disk {
 public:
  OpenedFile open_board_file(std::string_view stored_path) override {
    return open_board_path(stored_path, listing_);
  }

  OpenedFile open_list_file(std::string_view stored_path) override {
    close_area();
    OpenedFile opened = open_board_path(stored_path, listing_);
    if (opened.file) {
      area_prefix_ = area_prefix_of(stored_path);
      area_open_ = true;
    }
    return opened;
  }

  void close_area() override {
    area_open_ = false;
    area_prefix_.clear();
  }

  LookUp look_up(std::string_view name, FileFacts& facts) override {
    if (!area_open_ || !stays_in_area(name)) return LookUp::absent;
    std::string path;
    if (!to_api_path(name, path)) return LookUp::absent;
    path.insert(0, area_prefix_);
    Facts found;
    LookUp look_up = facts_of(path, found);
    if (look_up != LookUp::found) return look_up;
    if (!is_regular_file(found.attributes)) return LookUp::absent;
    facts.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(found.size_high) << 32) |
                                           found.size_low);
    facts.date = date_of(found.created, found.written);
    return LookUp::found;
  }

  // Opened with the right to delete it, for a new listing that turns out
  // to be a board file.
  std::unique_ptr<OutputFile> create_listing(std::string_view name) override {
    std::string api_path;
    if (!to_api_path(name, api_path)) return nullptr;
    HANDLE handle =
        CreateFileA(api_path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      // A device or share may not grant deletion: then without it.
      handle = CreateFileA(api_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    listing_ = identity_of_handle(handle);
    return std::make_unique<WindowsOutputFile>(handle);
  }

  bool output_exists(std::string_view output_name) override {
    FileIdentity identity;
    bool absent;
    return identity_of(output_name, identity, absent);
  }

  SameFile is_same_file(std::string_view output_name, std::string_view stored_path) override {
    FileIdentity output, board_file;
    bool absent;
    if (!identity_of(output_name, output, absent)) return SameFile::no;
    if (!identity_of(stored_path, board_file, absent)) {
      return absent ? SameFile::no : SameFile::cannot_tell;
    }
    return same_identity(output, board_file) ? SameFile::yes : SameFile::no;
  }

 private:
  FileIdentity listing_;  // the file create_listing made
  bool area_open_ = false;
  std::string area_prefix_;
};

}  // namespace
}  // namespace windows

// The look-ups of a block are made one after another, when it is started.
std::unique_ptr<Disk> make_real_disk() {
  return std::make_unique<windows::WindowsDisk>();
}

std::unique_ptr<Disk> make_real_disk(unsigned) {
  return make_real_disk();
}

}  // namespace host
