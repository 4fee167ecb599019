// Fuzz target: every input is decoded into a small board in one reused
// temporary directory, and the whole run is driven on it in this process.
// Besides the sanitizers' own reports, it aborts when a run ends with a
// status other than 0 or 1, prints a message without failing (or fails
// without one), changes a board file or, failing, the old listing it was
// to replace, or when a complete run left a listing
// that is unfinished or holds a line break other than CR LF; and when a run
// with look-up threads writes or says anything other than a run without
// them on the same board. Where the input asks, the same board is then
// run once more over an outfile set up as it chooses (new, existing, of
// two names, of another owner, with a file at the new file's name, on a
// disk of little room), with a fault at one of the listing's file
// operations and a failure of the board after it, and the run must leave
// the old listing byte for byte or the new one whole, and nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "board/layout.h"
#include "board/records.h"
#include "fuzz/file_faults.h"
#include "fuzz/fuzz_board.h"
#include "host/disk.h"
#include "host/posix/board_paths.h"
#include "run/run.h"

namespace fs = std::filesystem;
using namespace fuzzboard;

namespace {

constexpr std::string_view kClosingLine = "This file list created with DORVANEX v1.2";

int g_root_fd = -1;
std::FILE* g_messages = nullptr;

// A board file as it was laid out, to be compared after the run.
struct Written {
  std::string path;
  std::string bytes;
};

// Opens a regular file of the board for writing, created when missing;
// -1 when something else holds the name. An input may lay out the same
// directory more than once, so a FIFO of an earlier layout can be there:
// without O_NONBLOCK opening it would wait for a reader for ever.
int open_for_writing(const std::string& path) {
  int fd = openat(g_root_fd, path.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;  // e.g. a directory, a link, or a FIFO without a reader
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  // Never through a link: an entry file of the same name may be a link to
  // /dev/zero or to this process's memory.
  int fd = open_for_writing(path);
  if (fd < 0) return;
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::fprintf(stderr, "short write of %s\n", path.c_str());
    std::abort();
  }
  close(fd);
}

// A board file as laid out is never a link; the listing may be reached
// through one.
bool read_bytes(const std::string& path, std::string& bytes, bool through_links = false) {
  int fd = openat(g_root_fd, path.c_str(),
                  O_RDONLY | O_CLOEXEC | O_NONBLOCK | (through_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  bytes.clear();
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
  close(fd);
  return true;
}

void make_directories(const std::string& path) {
  for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
    mkdirat(g_root_fd, path.substr(0, at).c_str(), 0755);
  }
  mkdirat(g_root_fd, path.c_str(), 0755);
}

// Lays out something that is not a regular file under `path`.
void make_special(const std::string& path, Kind kind, const std::string& regular_target) {
  switch (kind) {
    case Kind::regular:
      break;
    case Kind::directory:
      mkdirat(g_root_fd, path.c_str(), 0755);
      break;
    case Kind::fifo:
      mkfifoat(g_root_fd, path.c_str(), 0644);
      break;
    case Kind::dangling_link:
      symlinkat("no-such-file", g_root_fd, path.c_str());
      break;
    case Kind::link_loop:
      symlinkat(fs::path(path).filename().c_str(), g_root_fd, path.c_str());
      break;
    case Kind::link_to_regular:
      symlinkat(regular_target.empty() ? "no-such-file" : regular_target.c_str(), g_root_fd,
                path.c_str());
      break;
    case Kind::link_to_device:
      symlinkat("/dev/zero", g_root_fd, path.c_str());
      break;
    case Kind::link_to_unreadable:
      symlinkat("/proc/self/mem", g_root_fd, path.c_str());
      break;
  }
}

void make_sized(const std::string& path, std::int64_t size) {
  int fd = open_for_writing(path);
  if (fd < 0) return;
  if (ftruncate(fd, size) != 0) std::perror("ftruncate");
  close(fd);
}

void lay_out_area(const AreaDirectory& area, std::vector<Written>& board_files) {
  std::string directory = disk_directory(area.path);
  if (directory.empty()) return;
  make_directories(directory);
  std::string prefix = directory + "/";
  std::string last_regular;
  for (const EntryFile& file : area.files) {
    std::string name = disk_file_name(file.name);
    if (name.empty()) continue;
    if (file.kind == Kind::regular) {
      make_sized(prefix + name, size_of(file.size_code));
      last_regular = name;
    } else {
      make_special(prefix + name, file.kind, last_regular);
    }
  }
  if (!area.has_list) return;
  if (area.list_kind == Kind::regular) {
    write_bytes(prefix + "KESTRANO.BBS", area.list_bytes);
    board_files.push_back({prefix + "KESTRANO.BBS", area.list_bytes});
  } else {
    make_special(prefix + "KESTRANO.BBS", area.list_kind, last_regular);
  }
}

std::vector<Written> lay_out(const Board& board) {
  std::vector<Written> board_files;
  // Areas first: an area directory named like a board file then wins, and
  // the board file of that name is not laid out.
  for (const AreaDirectory& area : board.areas) lay_out_area(area, board_files);
  if (board.has_config) {
    if (board.config_is_directory) {
      mkdirat(g_root_fd, "CONFIG.BBS", 0755);
    } else if (board.config_kind != Kind::regular) {
      make_special("CONFIG.BBS", board.config_kind, "");
    } else {
      write_bytes("CONFIG.BBS", board.config);
      board_files.push_back({"CONFIG.BBS", board.config});
    }
  }
  if (board.has_area_file) {
    if (board.area_file_is_directory) {
      mkdirat(g_root_fd, "FILEAREA.BBS", 0755);
    } else if (board.area_file_kind != Kind::regular) {
      make_special("FILEAREA.BBS", board.area_file_kind, "");
    } else {
      write_bytes("FILEAREA.BBS", board.area_file);
      board_files.push_back({"FILEAREA.BBS", board.area_file});
    }
  }
  // Keep only the files that really hold their bytes (a later layout step
  // may have failed to create one).
  std::vector<Written> present;
  std::string bytes;
  for (Written& file : board_files) {
    if (read_bytes(file.path, bytes) && bytes == file.bytes) present.push_back(std::move(file));
  }
  return present;
}

// A board file held in memory, to read the laid-out area records back.
class BytesFile : public host::BoardFile {
 public:
  explicit BytesFile(const std::string& bytes) : bytes_(bytes) {}
  bool read(unsigned char* buffer, std::size_t size, std::size_t& got) override {
    got = std::min(size, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, got);
    at_ += got;
    return true;
  }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

// Whether the program, matching each component of a stored path ignoring
// ASCII case, finds `stored` as the laid-out file `path`: the spelling
// that is laid out exactly wins, else any other.
bool finds_as(const std::string& stored, const std::string& path,
              const std::vector<Written>& board_files) {
  if (stored == path) return true;
  if (!host::posix::equal_ignoring_case(stored, path)) return false;
  for (const Written& file : board_files) {
    if (file.path == stored) return false;
  }
  return true;
}

// True when an area record of the FILEAREA.BBS laid out stores `path` as
// its list file, read and found as the program reads and finds a stored
// path. An area file the program cannot read names no list file.
bool is_an_areas_list_file(const Board& board, const std::string& path,
                           const std::vector<Written>& board_files) {
  if (!board.has_area_file || board.area_file_is_directory ||
      board.area_file_kind != Kind::regular) {
    return false;
  }
  BytesFile file(board.area_file);
  board::RecordReader reader(file, board::kAreaRecordSize, board::kAreaFileName);
  board::AreaRecord area;
  while (board::read_area(reader, area)) {
    std::string directory = disk_directory(area.path);
    if (!directory.empty() &&
        finds_as(directory + "/" + std::string(board::kListFileName), path, board_files)) {
      return true;
    }
  }
  return false;
}

// True when the listing's name is a board file the run must not replace:
// CONFIG.BBS, FILEAREA.BBS, or the list file of an area that FILEAREA.BBS
// names by exactly that directory.
bool names_board_file(const Board& board, const std::vector<Written>& board_files,
                      const std::string& output) {
  bool exists = false;
  for (const Written& file : board_files) exists |= file.path == output;
  if (!exists) return false;
  if (output == "CONFIG.BBS" || output == "FILEAREA.BBS") return true;
  return is_an_areas_list_file(board, output, board_files);
}

void clean_root() {
  std::error_code ignored;
  for (const fs::directory_entry& entry :
       fs::directory_iterator("/proc/self/fd/" + std::to_string(g_root_fd), ignored)) {
    fs::remove_all(entry.path(), ignored);
  }
}

void check(bool condition, const char* what, const std::string& subject = "") {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s %s\n", what, subject.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "dorvanex-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  g_root_fd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_messages = std::tmpfile();
  if (g_root_fd < 0 || !g_messages) std::abort();
  // The directory is removed when the fuzzer exits normally.
  static std::string root = pattern;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  });
  return 0;
}

namespace {

// What a run wrote and said.
struct Outcome {
  int status = -1;
  std::string message;
  bool listing_is_regular = false;  // a listing on a device is not read back
  std::string listing;
};

std::string read_messages() {
  std::fflush(g_messages);
  std::string text;
  std::rewind(g_messages);
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, g_messages)) > 0) text.append(buffer, got);
  return text;
}

// How the outfile is laid out before the run: an old listing (none where
// its bytes are empty) with a second name (so that it is counted, then
// written over), of another owner, and at the new file's name a leftover
// of a killed run of this user's, or another user's file, which no run
// may remove. Another owner needs a run as root; elsewhere it is left out.
struct OldListing {
  std::string bytes;
  bool second_name = false;
  bool leftover = false;
  bool other_owner = false;
  bool others_file = false;
};

constexpr const char* kSecondName = "SECOND.TXT";
constexpr const char* kNewFileSuffix = ".dorvanex-tmp";
constexpr const char* kLeftover = "left by a killed run";
constexpr uid_t kOtherUser = 65534;
constexpr mode_t kOtherMode = 0664;
constexpr const char* kAttribute = "user.dorvanex-fuzz";

// A path of the board's directory for the calls that take no directory.
std::string in_root(const std::string& name) {
  return "/proc/self/fd/" + std::to_string(g_root_fd) + "/" + name;
}

// The names in the board's directory, which the run may add its outfile to
// and nothing else.
std::set<std::string> names_in_root() {
  std::set<std::string> names;
  int fd = openat(g_root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* directory = fd >= 0 ? fdopendir(fd) : nullptr;
  check(directory != nullptr, "cannot read the board's directory");
  while (const dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(directory);
  return names;
}

void lay_out_outfile(const std::string& output, const OldListing& old) {
  const std::string& old_listing = old.bytes;
  if (!old_listing.empty()) {
    int fd = openat(g_root_fd, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0 && write(fd, old_listing.data(), old_listing.size()) ==
                                  static_cast<ssize_t>(old_listing.size());
    check(written && close(fd) == 0, "cannot write the old listing");
    if (old.second_name) {
      check(linkat(g_root_fd, output.c_str(), g_root_fd, kSecondName, 0) == 0,
            "cannot link the old listing");
    }
    if (old.other_owner) {
      // Read and write bits that the new file is not made with, and an
      // extended attribute of the user's, all of which it must be given.
      check(fchmodat(g_root_fd, output.c_str(), kOtherMode, 0) == 0 &&
                setxattr(in_root(output).c_str(), kAttribute, "1", 1, 0) == 0,
            "cannot give the old listing its mode and attribute");
      if (geteuid() == 0) {
        check(fchownat(g_root_fd, output.c_str(), kOtherUser, kOtherUser, 0) == 0,
              "cannot give the old listing to another user");
      }
    }
  }
  if (old.leftover || old.others_file) {
    std::string name = output + kNewFileSuffix;
    write_bytes(name, kLeftover);
    if (old.others_file && geteuid() == 0) {
      check(fchownat(g_root_fd, name.c_str(), kOtherUser, kOtherUser, 0) == 0,
            "cannot give the file at the new file's name to another user");
    }
  }
}

// What a run met beyond what it wrote and said: the names of the board's
// directory before it and after it, and, with a fault, what the fault met.
struct Traces {
  std::set<std::string> names_before;
  std::set<std::string> names_after;
  filefaults::Report report;
};

// Lays the board out afresh and runs the whole program on it in process,
// with `fault` armed where there is one.
Outcome run_on_fresh_board(const Board& board, const std::string& output, unsigned look_up_threads,
                           const OldListing& old, std::vector<Written>& board_files,
                           const filefaults::Fault* fault = nullptr, Traces* traces = nullptr) {
  clean_root();
  board_files = lay_out(board);
  lay_out_outfile(output, old);
  if (traces) traces->names_before = names_in_root();
  int previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(previous >= 0 && fchdir(g_root_fd) == 0, "cannot enter the board");
  std::rewind(g_messages);
  check(ftruncate(fileno(g_messages), 0) == 0, "cannot empty the messages");
  std::unique_ptr<host::Disk> disk = host::make_real_disk(look_up_threads);
  const char* argv[] = {"dorvanex", output.c_str(), board.privilege.c_str(), nullptr};
  Outcome outcome;
  if (fault) filefaults::arm(*fault, g_root_fd, output, output + kNewFileSuffix);
  outcome.status = run::run_program(3, argv, *disk, g_messages);
  disk.reset();
  if (fault) traces->report = filefaults::disarm();
  check(fchdir(previous) == 0, "cannot leave the board");
  close(previous);
  outcome.message = read_messages();
  // A listing may go to a device through a link of the outfile's name,
  // such as one to /dev/zero: only a regular file is read back.
  struct stat listing;
  if (fstatat(g_root_fd, output.c_str(), &listing, 0) == 0 && S_ISREG(listing.st_mode)) {
    outcome.listing_is_regular = read_bytes(output, outcome.listing, true);
  }
  if (traces) traces->names_after = names_in_root();
  return outcome;
}

// Some inputs have every list file repeated to a few hundred KiB, so that
// their listings are larger than the listing stream's 64 KiB pieces.
void make_list_files_large(Board& board) {
  constexpr std::size_t kLargeListFile = 256 * 1024;
  for (AreaDirectory& area : board.areas) {
    if (area.list_bytes.empty()) continue;
    std::string once = area.list_bytes;
    while (area.list_bytes.size() < kLargeListFile) area.list_bytes += once;
  }
}

}  // namespace

namespace {

// A second run of the same board chosen by the four bytes before the
// input's last, where the first of them has its top bit set: the outfile's
// set-up, a failure of the board after the fault and the room the disk has
// (that byte's bits 0-2, 3 and 4-6); the call that fails, and whether every
// rename is refused besides (the next, bits 0-3 and 4); the errno and
// whether the call fails from then on (bits 0-6 and 7); and the nth call
// or, for writes, the part of the listing that goes through first (the
// last of the four).
struct Trial {
  OldListing old;
  filefaults::Fault fault;
};

constexpr int kErrors[] = {ENOSPC, EDQUOT, EIO,    EFBIG,  EXDEV,  EBUSY, EPERM, EOPNOTSUPP,
                           EINTR,  ENOLCK, EACCES, EAGAIN, EINVAL, EROFS, 0};

// An old listing larger than most listings of the fuzz boards, so that
// one written over it must be cut to length.
std::string large_old_listing() {
  std::string bytes;
  while (bytes.size() < 300 * 1024) bytes += "a line of a large old listing\r\n";
  return bytes;
}

bool choose_trial(const std::uint8_t* data, std::size_t size, std::size_t listing_size,
                  Trial& trial) {
  if (size < 6 || !(data[size - 5] & 0x80)) return false;
  std::uint8_t set_up = data[size - 5];
  std::uint8_t call = data[size - 4];
  std::uint8_t error = data[size - 3];
  std::uint8_t at = data[size - 2];
  OldListing& old = trial.old;
  switch (set_up & 7) {
    case 0:  // a new outfile
      break;
    case 1:  // a new outfile, a leftover of a killed run beside it
      old.leftover = true;
      break;
    case 3:
      old.bytes = large_old_listing();
      break;
    case 4:
      old.second_name = true;
      break;
    case 5:
      old.other_owner = true;
      break;
    case 6:
      old.leftover = true;
      break;
    case 7:
      old.others_file = true;
      break;
  }
  if ((set_up & 7) >= 2 && old.bytes.empty()) old.bytes = "an old listing\r\n";
  filefaults::Fault& fault = trial.fault;
  fault.board_fails_after = set_up & 8;
  int room = (set_up >> 4) & 7;
  // From a quarter of the listing to nearly two listings: with room for
  // one but not two, the new file finds none beside the old listing.
  fault.room_limited = room != 0;
  fault.room = listing_size * room / 4;
  fault.call = static_cast<filefaults::Call>(call % 16 % filefaults::kCalls);
  fault.renames_refused = call & 0x10;
  fault.error = kErrors[(error & 0x7f) % (sizeof kErrors / sizeof kErrors[0])];
  fault.from_then_on = error & 0x80;
  if (fault.call == filefaults::Call::write) {
    fault.at = listing_size * at / 128;  // up to the second walk's writes
  } else if (fault.call == filefaults::Call::pwrite) {
    fault.at = listing_size * (at % 128) / 128;
  } else {
    fault.at = at % 8 + 1;
  }
  return true;
}

bool starts_with(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0 && text.size() >= start.size();
}

// The rule of a run with a fault, held against the same board's run
// without one (`reference`, which had an outfile of its own set-up): a
// complete run wrote that run's listing, with the old listing's owner and
// mode; a failed one left the old listing byte for byte, or, from the
// moment it wrote over it, the listing cut where writing stopped (or
// whole, where the cut itself failed), or, where a copy over it could not
// finish, whatever the copy reached, the whole listing kept in the new
// file. A new outfile keeps at most the
// lines written before the failure. Nothing else is left: at the new
// file's name at most a file the run could not remove (emptied), the
// leftover as it was, or the whole listing after a copy over the outfile
// that could not finish; another user's file there stays as it was.
void check_trial(const Trial& trial, const std::string& output, const Outcome& reference,
                 bool reference_replaced, const Outcome& outcome, const Traces& traces) {
  const OldListing& old = trial.old;
  const filefaults::Report& report = traces.report;
  const std::string new_file = output + kNewFileSuffix;
  bool complete_reference = reference.status == 0 && reference.listing_is_regular;
  // A copy over the outfile that could not finish keeps the only whole
  // copy, the new file, and leaves the outfile as far as it got: partly
  // written over, not cut.
  std::string left;
  bool new_file_left = read_bytes(new_file, left);
  bool whole_copy_kept = new_file_left && outcome.status == 1 && report.wrote_over_outfile &&
                         complete_reference && left == reference.listing;
  check(outcome.status == 0 || outcome.status == 1, "with a fault: exit status other than 0 or 1");
  check((outcome.status == 1) == !outcome.message.empty(),
        "with a fault: a message without a failure, or the reverse");
  if (outcome.status == 0) {
    check(reference.status == 0, "with a fault: a run completed that fails without one");
    check(outcome.listing_is_regular && outcome.listing == reference.listing,
          "with a fault: a complete run wrote another listing");
    if (!old.bytes.empty()) {
      struct stat st;
      check(fstatat(g_root_fd, output.c_str(), &st, 0) == 0, "with a fault: the outfile went");
      bool other = old.other_owner && geteuid() == 0;
      check(st.st_uid == (other ? kOtherUser : geteuid()) &&
                (st.st_mode & 07777) == (old.other_owner ? kOtherMode : 0644),
            "with a fault: the listing lost the old listing's owner or mode");
      char value[4];
      check(!old.other_owner ||
                getxattr(in_root(output).c_str(), kAttribute, value, sizeof value) == 1,
            "with a fault: the listing lost the old listing's extended attribute");
    }
  } else if (!old.bytes.empty()) {
    if (!report.wrote_over_outfile) {
      check(outcome.listing_is_regular && outcome.listing == old.bytes,
            "with a fault: a failed run changed the listing it was to replace");
    } else if (complete_reference && !whole_copy_kept) {
      check(outcome.listing_is_regular && (starts_with(reference.listing, outcome.listing) ||
                                           starts_with(outcome.listing, reference.listing)),
            "with a fault: a failed run left the outfile neither cut nor whole");
    }
  } else if (outcome.listing_is_regular) {
    // The lines written before the failure, of the listing the board gives.
    if (complete_reference || (!reference_replaced && reference.listing_is_regular)) {
      check(starts_with(reference.listing, outcome.listing),
            "with a fault: a failed run's new outfile holds other lines");
    }
  }
  if (old.second_name) {
    std::string bytes;
    check(read_bytes(kSecondName, bytes) && bytes == outcome.listing,
          "with a fault: the outfile's second name shows another listing");
  }
  for (const std::string& name : traces.names_after) {
    if (name == output || traces.names_before.count(name) > 0) continue;
    check(name == new_file, "with a fault: a file was left:", name);
  }
  for (const std::string& name : traces.names_before) {
    if (name == new_file && old.leftover) continue;
    check(traces.names_after.count(name) > 0, "with a fault: a file went:", name);
  }
  if (new_file_left) {
    // A leftover stays where the run never came to claim the new file's
    // name (it failed before, or wrote in place); the next run removes it.
    bool kept = (old.others_file || old.leftover) && left == kLeftover;
    bool not_removed = report.unlink_failed && (left.empty() || left == kLeftover);
    check(kept || not_removed || whole_copy_kept,
          "with a fault: a new file was left beside the outfile");
  } else {
    check(!old.others_file, "with a fault: another user's file at the new file's name went");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Board board = decode(data, size);
  // The input's last byte also picks the look-up threads, none to three,
  // and for one input in eight large list files.
  std::uint8_t last = size > 0 ? data[size - 1] : 0;
  unsigned look_up_threads = last % 4;
  if ((last / 4) % 8 == 7) make_list_files_large(board);
  std::string output = output_name(board);
  // And for one plain output in two, an old listing that a failed run
  // must leave as it was: for some of them with a second name, or with a
  // leftover of a killed run beside it.
  OldListing old;
  if (board.output == Output::plain && (last / 32) % 2 == 1) {
    old.bytes = "an old listing\r\n";
    old.second_name = (last / 64) % 2 == 1;
    old.leftover = (last / 128) % 2 == 1;
  }
  const std::string& old_listing = old.bytes;
  std::vector<Written> board_files;
  Outcome outcome = run_on_fresh_board(board, output, look_up_threads, old, board_files);
  bool output_is_board_file = names_board_file(board, board_files, output);
  int status = outcome.status;

  check(status == 0 || status == 1, "exit status other than 0 or 1");
  check((status == 1) == !outcome.message.empty(), "a message without a failure, or the reverse");
  std::string bytes;
  for (const Written& file : board_files) {
    // A list file of no area is no board file: the listing may replace it.
    if (file.path == output && !output_is_board_file) continue;
    check(read_bytes(file.path, bytes) && bytes == file.bytes, "a board file changed:", file.path);
  }
  if (output_is_board_file) check(status == 1, "a listing named like a board file was written");
  if (status == 1 && !old_listing.empty()) {
    check(outcome.listing_is_regular && outcome.listing == old_listing,
          "a failed run changed the listing it was to replace");
  }
  // Whatever the end of the run, nothing is left beside the outfile, and
  // its second name shows what the outfile shows. Only a killed run's
  // leftover may stay, as it was, after a run that failed before it came
  // to claim the new file's name (the next run removes it).
  if (!old_listing.empty()) {
    bool left = read_bytes(output + kNewFileSuffix, bytes);
    bool leftover_kept = old.leftover && status == 1 && bytes == kLeftover;
    check(!left || leftover_kept, "a new file was left beside the outfile");
    if (old.second_name) {
      check(read_bytes(kSecondName, bytes) && bytes == outcome.listing,
            "the outfile's second name shows another listing");
    }
  }
  if (status == 0) {
    check(output != "/dev/full", "a listing on a full device was complete");
    struct stat listing;
    check(fstatat(g_root_fd, output.c_str(), &listing, 0) == 0, "a complete run left no listing");
  }
  if (status == 0 && outcome.listing_is_regular) {
    const std::string& listing = outcome.listing;
    check(listing.size() >= kClosingLine.size() &&
              listing.compare(listing.size() - kClosingLine.size(), kClosingLine.size(),
                              kClosingLine) == 0,
          "a complete run's listing does not end with the closing line");
    for (std::size_t lf = listing.find('\n'); lf != std::string::npos;
         lf = listing.find('\n', lf + 1)) {
      check(lf > 0 && listing[lf - 1] == '\r', "a line break in the listing is not CR LF");
    }
  }

  // The look-ups ahead change nothing of what a run writes or says: the
  // same board listed without worker threads gives the same.
  if (look_up_threads > 0) {
    Outcome plain = run_on_fresh_board(board, output, 0, old, board_files);
    check(plain.status == outcome.status, "the plain walk ends otherwise");
    check(plain.message == outcome.message, "the plain walk says otherwise");
    check(
        plain.listing_is_regular == outcome.listing_is_regular && plain.listing == outcome.listing,
        "the plain walk writes another listing");
  }

  // The same board once more, with the outfile, the fault and the room the
  // input chose.
  Trial trial;
  std::size_t listing_size =
      status == 0 && outcome.listing_is_regular ? outcome.listing.size() : 4096;
  if (board.output == Output::plain && choose_trial(data, size, listing_size, trial)) {
    Traces traces;
    Outcome faulted = run_on_fresh_board(board, output, look_up_threads, trial.old, board_files,
                                         &trial.fault, &traces);
    for (const Written& file : board_files) {
      if (file.path == output) continue;
      check(read_bytes(file.path, bytes) && bytes == file.bytes,
            "with a fault: a board file changed:", file.path);
    }
    check_trial(trial, output, outcome, !old_listing.empty(), faulted, traces);
  }
  return 0;
}
