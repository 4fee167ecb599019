#include "host/windows/listing_file.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/listing_replacement.h"
#include "host/new_file_name.h"
#include "host/windows/file_facts.h"
#include "host/windows/wide_paths.h"

namespace host::windows {

FileIdentity identity_of_handle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return {};
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, true};
}

bool same_identity(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.volume == b.volume && a.index_high == b.index_high &&
         a.index_low == b.index_low;
}

namespace {

constexpr ULONGLONG kHeldWaitMilliseconds = 1000;
constexpr DWORD kHeldRetryMilliseconds = 50;

// --- A file of the run's own that Ctrl+C takes away --------------------

// The handle of the run's new file, or null; marked for deletion when the
// console ends the run (Ctrl+C, Ctrl+Break, the window closed), so that it
// goes with the process. While the outfile is written over, the handler
// waits until the listing is whole.
std::atomic<HANDLE> removed_on_ctrl{nullptr};
std::atomic<bool> ctrl_held{false};

bool mark_for_deletion(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

BOOL WINAPI remove_on_ctrl(DWORD) {
  while (ctrl_held.load()) Sleep(10);
  HANDLE handle = removed_on_ctrl.exchange(nullptr);
  if (handle) mark_for_deletion(handle);
  return FALSE;  // the run then ends as it would have without this handler
}

void handle_ctrl() {
  static bool installed = false;
  if (!installed) installed = SetConsoleCtrlHandler(remove_on_ctrl, TRUE) != 0;
}

void remove_on_ctrl_of(HANDLE handle) {
  handle_ctrl();
  removed_on_ctrl.store(handle);
}

void keep_on_ctrl() {
  removed_on_ctrl.store(nullptr);
}

// Writes all of the bytes, with the error set when it fails.
bool write_all(HANDLE handle, const char* bytes, std::size_t size) {
  std::size_t put = 0;
  while (put < size) {
    std::size_t left = size - put;
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(handle, bytes + put, chunk, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    put += written;
  }
  return true;
}

bool lacks_room(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

// --- A device, or a new listing made in place ------------------------

class InPlaceListing : public OutputFile {
 public:
  explicit InPlaceListing(HANDLE handle) : handle_(handle) {}
  ~InPlaceListing() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool write(const char* bytes, std::size_t size) override {
    return write_all(handle_, bytes, size);
  }
  // Whatever the end, it keeps what was written; only a new listing that
  // is a board file goes, through the handle, so that only this very file
  // goes.
  Closed close(RunEnd end, std::string_view tail) override {
    if (end == RunEnd::made_a_board_file) mark_for_deletion(handle_);
    bool written = end == RunEnd::made_a_board_file || write(tail.data(), tail.size());
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) && written ? Closed::done : Closed::failed;
  }

 private:
  HANDLE handle_;
};

// --- The file operations of a listing that replaces the outfile ------

// Renames the open file `handle` to `target`, replacing what is there
// where `replace` says so. Another program that holds the outfile without
// sharing its deletion (a user downloading the old listing) is waited for
// a short while; a name taken where none was to be replaced is held at
// once.
bool rename_over(HANDLE handle, const std::wstring& target, bool replace, bool& held) {
  std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, target.data(), name_bytes);
  ULONGLONG deadline = GetTickCount64() + kHeldWaitMilliseconds;
  for (;;) {
    if (SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                   static_cast<DWORD>(buffer.size()))) {
      return true;
    }
    DWORD error = GetLastError();
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
      held = true;
      SetLastError(error);
      return false;
    }
    held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
    if (!held || GetTickCount64() >= deadline) {
      SetLastError(error);
      return false;
    }
    Sleep(kHeldRetryMilliseconds);
  }
}

class WindowsFiles : public ReplacementFiles {
 public:
  // `new_file` is INVALID_HANDLE_VALUE where there is none, `outfile`
  // where the outfile is not open yet; `checked` is the outfile that was
  // checked against the board's files, unknown for a new outfile.
  WindowsFiles(HANDLE new_file, HANDLE outfile, std::wstring target, const FileIdentity& checked)
      : new_(new_file), outfile_(outfile), target_(std::move(target)), checked_(checked) {
    if (new_ != INVALID_HANDLE_VALUE) remove_on_ctrl_of(new_);
  }
  ~WindowsFiles() override {
    remove_new();
    close_outfile();
  }

  FileResult write_new(const char* bytes, std::size_t size) override {
    if (write_all(new_, bytes, size)) return FileResult::done;
    return lacks_room(GetLastError()) ? FileResult::no_room : FileResult::failed;
  }
  FileResult sync_new() override {
    return FlushFileBuffers(new_) ? FileResult::done : FileResult::failed;
  }
  // The new file was given the old listing's attributes when it was made;
  // its owner and ACL are the directory's, as any new file's.
  FileResult give_new_the_owner() override { return FileResult::done; }
  FileResult give_new_the_mode() override { return FileResult::done; }

  // Only over the outfile that was checked; a new outfile only while no
  // file has its name.
  FileResult rename_new() override {
    if (checked_.known && !still_the_outfile()) return FileResult::failed;
    keep_on_ctrl();
    if (rename_over(new_, target_, checked_.known, held_)) return FileResult::done;
    DWORD error = GetLastError();
    remove_on_ctrl_of(new_);
    if (held_) return FileResult::failed;
    if (error == ERROR_NOT_SAME_DEVICE) return FileResult::refused;
    return lacks_room(error) ? FileResult::no_room : FileResult::failed;
  }

  void empty_new() override {
    if (new_ == INVALID_HANDLE_VALUE) return;
    if (SetFilePointerEx(new_, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) SetEndOfFile(new_);
  }
  void remove_new() override {
    if (new_ == INVALID_HANDLE_VALUE) return;
    keep_on_ctrl();
    if (!mark_for_deletion(new_)) empty_new();
    close_new();
  }
  void close_new() override {
    if (new_ == INVALID_HANDLE_VALUE) return;
    keep_on_ctrl();
    CloseHandle(new_);
    new_ = INVALID_HANDLE_VALUE;
  }

  // Shared for reading only: no other program writes it meanwhile, and a
  // second run is refused. Only the outfile that was checked.
  FileResult open_outfile() override {
    if (outfile_ != INVALID_HANDLE_VALUE) return FileResult::done;
    outfile_ = CreateFileW(target_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (outfile_ == INVALID_HANDLE_VALUE) return FileResult::failed;
    if (!same_identity(identity_of_handle(outfile_), checked_)) {
      close_outfile();
      return FileResult::failed;
    }
    return FileResult::done;
  }

  // The room is allocated to the outfile beyond its end, which stays
  // where it is; where the file system cannot, its free room is counted.
  FileResult reserve_outfile(std::uint64_t size) override {
    LARGE_INTEGER end;
    if (!GetFileSizeEx(outfile_, &end)) return FileResult::failed;
    if (size <= static_cast<std::uint64_t>(end.QuadPart)) return FileResult::done;
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (SetFileInformationByHandle(outfile_, FileAllocationInfo, &allocation, sizeof allocation)) {
      return FileResult::done;
    }
    if (lacks_room(GetLastError())) return FileResult::no_room;
    return counted_room(size, static_cast<std::uint64_t>(end.QuadPart));
  }

  FileResult write_outfile(const char* bytes, std::size_t size) override {
    return write_all(outfile_, bytes, size) ? FileResult::done : FileResult::failed;
  }

  FileResult copy_new_to_outfile(std::uint64_t size) override {
    if (!SetFilePointerEx(new_, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return FileResult::failed;
    // Ending signals are held by now: nothing here may throw.
    constexpr DWORD kPiece = 64 * 1024;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPiece]);
    if (!buffer) return FileResult::failed;
    for (std::uint64_t copied = 0; copied < size;) {
      DWORD got = 0;
      if (!ReadFile(new_, buffer.get(), kPiece, &got, nullptr) || got == 0 ||
          !write_all(outfile_, buffer.get(), got)) {
        return FileResult::failed;
      }
      copied += got;
    }
    return FileResult::done;
  }

  // The handle's position is where the bytes written over the outfile end.
  FileResult end_outfile() override {
    bool cut = SetEndOfFile(outfile_) != 0;
    HANDLE handle = outfile_;
    outfile_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) && cut ? FileResult::done : FileResult::failed;
  }
  void close_outfile() override {
    if (outfile_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(outfile_);
    outfile_ = INVALID_HANDLE_VALUE;
  }

  void hold_ending_signals() override {
    handle_ctrl();
    ctrl_held.store(true);
  }
  void end_held_signals() override { ctrl_held.store(false); }

  bool outfile_was_held() const override { return held_; }

 private:
  // Whether the outfile's name still leads to the outfile checked.
  bool still_the_outfile() const {
    HANDLE handle =
        CreateFileW(target_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    bool same = same_identity(identity_of_handle(handle), checked_);
    CloseHandle(handle);
    return same;
  }

  FileResult counted_room(std::uint64_t size, std::uint64_t own) {
    std::wstring directory = target_;
    std::size_t slash = directory.find_last_of(L"\\/");
    directory.resize(slash == std::wstring::npos ? 0 : slash + 1);
    ULARGE_INTEGER free{};
    if (!GetDiskFreeSpaceExW(directory.empty() ? nullptr : directory.c_str(), &free, nullptr,
                             nullptr)) {
      return FileResult::failed;
    }
    // A cluster for every 1,024 of the listing's, for the file system's records.
    std::uint64_t needed = size + size / 1024 + 64 * 1024;
    return own + free.QuadPart >= needed ? FileResult::done : FileResult::no_room;
  }

  HANDLE new_;
  HANDLE outfile_;
  std::wstring target_;
  FileIdentity checked_;
  bool held_ = false;
};

// --- Finding where the listing goes ----------------------------------

// The new file's name (host/new_file_name.h), of at most the 255 UTF-16
// units a name may have here. `outfile` is in its API form already; a
// short one may reach MAX_PATH with the suffix.
std::wstring new_file_path(const std::wstring& outfile) {
  return api_path(new_file_name<wchar_t>(outfile, L"\\/", 255));
}

// What the outfile is, as far as replacing it goes.
enum class Outfile { missing, replaceable, held, in_place };

// A file on a disk with one name, which no link leads to, may be replaced,
// once no other program holds it without sharing its deletion (as a user
// downloading it may, for a while). A read-only file cannot be replaced,
// and is refused as it was when it was truncated.
Outfile what_the_outfile_is(const std::wstring& path, FILE_BASIC_INFO& basic,
                            FileIdentity& identity) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return class_of(GetLastError()) == ErrorClass::absent ? Outfile::missing : Outfile::in_place;
  }
  if (attributes &
      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Outfile::in_place;
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) return Outfile::held;
  DWORD error = 0;
  HANDLE handle =
      open_existing(path, DELETE | FILE_READ_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL, true, error);
  if (handle == INVALID_HANDLE_VALUE) {
    return class_of(error) == ErrorClass::busy ? Outfile::held : Outfile::in_place;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool one_name_on_disk = GetFileType(handle) == FILE_TYPE_DISK &&
                          GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks == 1 &&
                          GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic);
  if (one_name_on_disk) {
    identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, true};
  }
  CloseHandle(handle);
  return one_name_on_disk ? Outfile::replaceable : Outfile::in_place;
}

enum class Claim { made, busy, impossible };

// Creates the new file, exclusively, shared for reading only while the run
// writes it: a file of that name that no one holds is a leftover of a run
// that was killed, and is removed and made anew; one that is held belongs
// to a run still writing, and is not touched.
Claim claim_new_file(const std::wstring& path, HANDLE& handle) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Readable too, for moving its bytes into the outfile where the disk
    // has no room for both.
    handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      // A device name (NUL, COM1) stays a device with any suffix.
      if (GetFileType(handle) == FILE_TYPE_DISK) return Claim::made;
      CloseHandle(handle);
      return Claim::impossible;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return Claim::impossible;
    HANDLE leftover = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (leftover == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) continue;
      return error == ERROR_SHARING_VIOLATION ? Claim::busy : Claim::impossible;
    }
    bool removed = mark_for_deletion(leftover);
    CloseHandle(leftover);
    if (!removed) return Claim::impossible;
  }
  return Claim::impossible;
}

HANDLE open_in_place(const std::wstring& path) {
  // Opened with the right to delete it, for a new listing that turns out
  // to be a board file, and shared for reading only: no other program can
  // write into it while it is written.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A device or share may not grant deletion: then without it.
    handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  return handle;
}

}  // namespace

// An outfile that is no longer the one checked against the board's files
// (another file renamed over it, made where there was none, or gone) is
// refused, as on a POSIX host.
CreatedListing create_listing_file(const std::wstring& api_path, const CheckedOutfile& checked) {
  CreatedListing created;
  FILE_BASIC_INFO old_file{};
  FileIdentity identity;
  Outfile outfile = what_the_outfile_is(api_path, old_file, identity);
  if (outfile == Outfile::held) return created;
  // A file written in place is compared once it is open.
  if (checked.known && outfile == Outfile::missing && checked.exists) return created;
  if (checked.known && outfile == Outfile::replaceable &&
      !(checked.exists && same_identity(identity, checked.identity))) {
    return created;
  }
  if (outfile == Outfile::missing || outfile == Outfile::replaceable) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    Claim claim = claim_new_file(new_file_path(api_path), handle);
    if (claim == Claim::busy) return created;
    if (claim == Claim::made) {
      if (outfile == Outfile::replaceable) {
        // As the listing was when it was truncated in place: its attributes
        // and the day it was first made.
        FILE_BASIC_INFO basic{};
        basic.CreationTime = old_file.CreationTime;
        basic.FileAttributes = old_file.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
      }
      created.handle = handle;
      auto files = std::make_unique<WindowsFiles>(
          handle, INVALID_HANDLE_VALUE, api_path,
          outfile == Outfile::replaceable ? identity : FileIdentity());
      created.file = std::make_unique<ListingReplacement>(
          std::move(files),
          outfile == Outfile::replaceable ? Replacement::beside : Replacement::new_outfile);
      return created;
    }
  }
  // An existing file on a disk (of several names, at the end of a link, or
  // whose new file could not be made) is counted first and written over
  // only once the run is complete; anything else is written as it is.
  if (outfile != Outfile::missing) {
    HANDLE handle = CreateFileW(api_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK) {
      identity = identity_of_handle(handle);
      if (checked.known && !(checked.exists && same_identity(identity, checked.identity))) {
        CloseHandle(handle);
        return created;
      }
      created.handle = handle;
      auto files = std::make_unique<WindowsFiles>(INVALID_HANDLE_VALUE, handle, api_path, identity);
      created.file = std::make_unique<ListingReplacement>(std::move(files), Replacement::in_place);
      return created;
    }
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  HANDLE handle = open_in_place(api_path);
  if (handle == INVALID_HANDLE_VALUE) return created;
  created.handle = handle;
  created.file = std::make_unique<InPlaceListing>(handle);
  return created;
}

bool ReservedListingName::reserve(const std::wstring& api_path) {
  release();
  // Deleted when closed, by the system too when the process is killed: no
  // end of the run leaves an empty file at the outfile's name.
  handle_ =
      CreateFileW(api_path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(handle_) != FILE_TYPE_DISK) {
    // A device, which takes the listing in place and is no board file.
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return true;
  }
  remove_on_ctrl_of(handle_);
  return true;
}

void ReservedListingName::release() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  keep_on_ctrl();
  mark_for_deletion(handle_);
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

}  // namespace host::windows
