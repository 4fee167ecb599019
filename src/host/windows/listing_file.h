// The listing file on a Windows host. A listing that replaces a file on a
// disk is written to a new file beside it and renamed over it when the run
// ends, so that a reader of the outfile gets the old listing or the new
// one, never part of one; a device, a link or a file of several names is
// written in place.
#pragma once

#include "host/windows/windows_api.h"

#include <memory>
#include <string>

#include "host/disk.h"

namespace host::windows {

// The identity of a file: its volume and its index on the volume.
struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool known = false;
};

FileIdentity identity_of_handle(HANDLE handle);
bool same_identity(const FileIdentity& a, const FileIdentity& b);

// What the outfile was when it was checked against the board's files.
struct CheckedOutfile {
  bool known = false;  // no check was made: nothing to compare
  bool exists = false;
  FileIdentity identity;
};

// The listing and a handle of its file, for telling it apart from the
// board's files; the handle belongs to `file`.
struct CreatedListing {
  std::unique_ptr<OutputFile> file;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// Creates the listing for the outfile at `api_path`. Null when it cannot
// be made, also while another run writes the same listing or another
// program holds the outfile so that it cannot be replaced, and when the
// outfile is no longer what was `checked` (another file renamed over it
// meanwhile, or one made where there was none).
CreatedListing create_listing_file(const std::wstring& api_path, const CheckedOutfile& checked);

// The name a new listing will take, held by an empty file while the board
// is checked against it; released, or the process ended in any way, the
// file goes again.
class ReservedListingName {
 public:
  ReservedListingName() = default;
  ~ReservedListingName() { release(); }
  ReservedListingName(const ReservedListingName&) = delete;
  ReservedListingName& operator=(const ReservedListingName&) = delete;

  bool reserve(const std::wstring& api_path);
  void release();

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace host::windows
