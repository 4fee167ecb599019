// Faults in the file operations through which the POSIX host replaces the
// listing, for the fuzz target. The system calls of those operations are
// wrapped where the target is linked (-Wl,--wrap=...), so that the program
// calls them unchanged; only while a fault is armed, for the one run the
// input chose it for, does one of them fail, after the calls or bytes the
// input chose. The same layer gives the listing's files a disk of limited
// room: the new file and any growth of the outfile share it, and writes,
// set-asides and the free room the file system tells of keep to it.
#pragma once

#include <cstdint>
#include <string>

namespace filefaults {

// The calls that can be made to fail. Calls on the board's own files
// (opened by openat, only read) are never counted, nor are the closes of
// files that the listing did not open.
enum class Call : std::uint8_t {
  none,
  open,
  write,   // counted in bytes
  pwrite,  // counted in bytes: the copy of the new file over the outfile
  fsync,
  fchown,
  fchmod,
  fsetxattr,
  rename,
  unlink,
  ftruncate,
  fallocate,
  lseek,
  flock,
  close,
};
constexpr int kCalls = 15;

struct Fault {
  Call call = Call::none;
  // The errno it fails with; 0 makes a write or pwrite go short (half of
  // what was asked, no error) and any other call fail with EIO. EINTR
  // fails once only, as a signal would.
  int error = 0;
  // The nth call of its kind that fails (from 1); for write and pwrite,
  // the bytes that go through before the fault.
  std::uint64_t at = 1;
  bool from_then_on = false;  // every later call of its kind fails too
  // Besides the fault, every rename fails with EXDEV (the new file on
  // another file system than the outfile, as it were), so that the fault
  // can meet the copy over the outfile.
  bool renames_refused = false;
  // Once the fault has come (or the room has run out), the next read of a
  // board file fails with EIO.
  bool board_fails_after = false;
  // Bytes free beyond what the outfile and the file at the new file's
  // name hold when the run starts; none: no limit.
  bool room_limited = false;
  std::uint64_t room = 0;
};

// What the run met.
struct Report {
  bool fired = false;               // the fault came, or the room ran out
  bool wrote_over_outfile = false;  // a write over the old outfile was tried
  bool unlink_failed = false;       // an unlink was made to fail
};

// Arms `fault` for the run about to start in the directory `root_fd`,
// whose outfile is `output` and whose new file would be `new_file`.
void arm(const Fault& fault, int root_fd, const std::string& output, const std::string& new_file);
// Disarms it, and tells what the run met.
Report disarm();

}  // namespace filefaults
