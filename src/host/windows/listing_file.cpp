#include "host/windows/listing_file.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "host/windows/file_facts.h"
#include "host/windows/wide_paths.h"

namespace host::windows {

namespace {

constexpr ULONGLONG kHeldWaitMilliseconds = 1000;
constexpr DWORD kHeldRetryMilliseconds = 50;

// --- A file of the run's own that Ctrl+C takes away --------------------

// The handle of the run's new file, or null; marked for deletion when the
// console ends the run (Ctrl+C, Ctrl+Break, the window closed), so that it
// goes with the process.
std::atomic<HANDLE> removed_on_ctrl{nullptr};

bool mark_for_deletion(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

BOOL WINAPI remove_on_ctrl(DWORD) {
  HANDLE handle = removed_on_ctrl.exchange(nullptr);
  if (handle) mark_for_deletion(handle);
  return FALSE;  // the run then ends as it would have without this handler
}

void remove_on_ctrl_of(HANDLE handle) {
  static bool installed = false;
  if (!installed) installed = SetConsoleCtrlHandler(remove_on_ctrl, TRUE) != 0;
  removed_on_ctrl.store(handle);
}

void keep_on_ctrl() {
  removed_on_ctrl.store(nullptr);
}

// Writes all of the bytes; `put` tells how many reached the file, also
// when it fails (with the error set).
bool write_all(HANDLE handle, const char* bytes, std::size_t size, std::size_t& put) {
  put = 0;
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

bool write_all(HANDLE handle, const char* bytes, std::size_t size) {
  std::size_t put;
  return write_all(handle, bytes, size, put);
}

// --- The listing written in place ------------------------------------

class InPlaceListing : public OutputFile {
 public:
  explicit InPlaceListing(HANDLE handle) : handle_(handle) {}
  ~InPlaceListing() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool write(const char* bytes, std::size_t size) override {
    return write_all(handle_, bytes, size);
  }
  bool close() override {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }
  // Through the handle, so that only this very file goes.
  void remove() override {
    mark_for_deletion(handle_);
    close();
  }

 private:
  HANDLE handle_;
};

// --- The listing written beside the outfile and renamed over it --------

// Renames the open file `handle` to `target`, replacing what is there.
// Another program that holds the outfile without sharing its deletion (a
// user downloading the old listing) is waited for a short while.
bool rename_over(HANDLE handle, const std::wstring& target, bool& held) {
  std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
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
    held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
    if (!held || GetTickCount64() >= deadline) return false;
    Sleep(kHeldRetryMilliseconds);
  }
}

// Errors of a write that say the disk has no room for a second listing
// beside the first, which writing in place might still find.
bool lacks_room(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

class ReplacingListing : public OutputFile {
 public:
  // `replaces`: an outfile stands at the target, which a failed run keeps.
  ReplacingListing(HANDLE handle, std::wstring target, bool replaces)
      : handle_(handle), target_(std::move(target)), replaces_(replaces) {
    remove_on_ctrl_of(handle_);
  }
  ~ReplacingListing() override {
    if (handle_ != INVALID_HANDLE_VALUE) remove();
  }
  bool write(const char* bytes, std::size_t size) override {
    std::size_t put;
    if (write_all(handle_, bytes, size, put)) return true;
    if (!replaces_ || in_place_ || !lacks_room(GetLastError())) return false;
    // The old listing's room is the new one's, as when it was truncated.
    return continue_in_place() && write_all(handle_, bytes + put, size - put);
  }
  // The listing takes its name only once its bytes are on the disk.
  bool close() override {
    if (in_place_) return close_handle();
    keep_on_ctrl();
    bool stored = FlushFileBuffers(handle_) && rename_over(handle_, target_, held_);
    if (!stored) mark_for_deletion(handle_);
    return close_handle() && stored;
  }
  // The outfile keeps what it held before the run. Written in place by
  // now, the listing is that outfile: it is closed, never removed.
  void remove() override {
    keep_on_ctrl();
    if (!in_place_) mark_for_deletion(handle_);
    close_handle();
  }
  // A failed run leaves an outfile as it was; a new one gets what was
  // written, as does one that is written in place by then.
  bool close_failed_run() override {
    if (!replaces_ || in_place_) return close();
    remove();
    return true;
  }
  bool failed_run_keeps_lines() const override { return !replaces_ || in_place_; }
  bool outfile_was_held() const override { return held_; }

 private:
  bool close_handle() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }

  // Truncates the outfile and moves what the new file holds into it; from
  // then on the listing is written in place and the new file is gone.
  bool continue_in_place() {
    HANDLE outfile = CreateFileW(target_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (outfile == INVALID_HANDLE_VALUE) return false;
    bool moved = move_bytes(handle_, outfile);
    remove();
    handle_ = outfile;
    in_place_ = true;
    return moved;
  }

  static bool move_bytes(HANDLE from, HANDLE to) {
    if (!SetFilePointerEx(from, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return false;
    constexpr DWORD kPiece = 64 * 1024;
    std::vector<char> buffer(kPiece);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(from, buffer.data(), kPiece, &got, nullptr)) return false;
      if (got == 0) return true;
      if (!write_all(to, buffer.data(), got)) return false;
    }
  }

  HANDLE handle_;
  std::wstring target_;
  bool replaces_;
  bool in_place_ = false;
  bool held_ = false;
};

// --- Finding where the listing goes ----------------------------------

// The new file's name: beside the listing, telling a sysop what it is, and
// never the name of a board file. `outfile` is in its API form already; a
// short one may reach MAX_PATH with the suffix.
std::wstring new_file_path(const std::wstring& outfile) {
  return api_path(outfile + L".dorvanex-tmp");
}

// What the outfile is, as far as replacing it goes.
enum class Outfile { missing, replaceable, held, in_place };

// A file on a disk with one name, which no link leads to, may be replaced,
// once no other program holds it without sharing its deletion (as a user
// downloading it may, for a while). A read-only file cannot be replaced,
// and is refused as it was when it was truncated.
Outfile what_the_outfile_is(const std::wstring& path, FILE_BASIC_INFO& basic) {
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

CreatedListing create_listing_file(const std::wstring& api_path) {
  CreatedListing created;
  FILE_BASIC_INFO old_file{};
  Outfile outfile = what_the_outfile_is(api_path, old_file);
  if (outfile == Outfile::held) return created;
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
      created.file =
          std::make_unique<ReplacingListing>(handle, api_path, outfile == Outfile::replaceable);
      return created;
    }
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
