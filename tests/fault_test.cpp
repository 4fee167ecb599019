// Faults end to end: listings that cannot be stored (also for want of a
// reader, room or memory), board files and entry files of the wrong kind,
// board files and directories that fail to read, very deep directories,
// many areas and entries, files above 4 GiB, and board files cut short at
// every length. Every run also checks that the board's own files were left
// untouched.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "board/layout.h"
#include "host/posix/area_directory.h"
#include "host/posix/entry_index.h"
#include "host/posix/entry_look_up.h"
#include "host/posix/scanned_directories.h"
#include "host/resource_owner.h"
#include "test_board.h"

using namespace testing_support;
using boardgen::entry;

namespace {

constexpr std::string_view kDateMask = "##-##-##";

std::string padded_name(std::string_view name) {
  std::string text(name);
  if (text.size() < 12) text.resize(12, ' ');
  return text;
}

// Descriptions in these tests are single short words.
std::string offline_line(std::string_view name, std::string_view word) {
  return padded_name(name) + " 01-01-80 <OFFLINE>  " + std::string(word) + "\n";
}

// The date of a found file is the host's to give; it is masked (see
// mask_dates) so the rest of the line can be compared whole.
std::string found_line(std::string_view name, std::int64_t size, std::string_view word) {
  char size_text[32];
  std::snprintf(size_text, sizeof size_text, "% 9" PRId64 " ", size);
  return padded_name(name) + " " + std::string(kDateMask) + " " + size_text + " " +
         std::string(word) + "\n";
}

// Replaces the date of every found entry line with kDateMask. Entry names
// here hold no space, so the date column starts at the first space from
// column 13 on.
std::string mask_dates(std::string listing) {
  auto digit = [&](std::size_t at) { return listing[at] >= '0' && listing[at] <= '9'; };
  std::size_t line = 0;
  while (line < listing.size()) {
    std::size_t end = listing.find("\r\n", line);
    if (end == std::string::npos) end = listing.size();
    std::size_t at = line + 12 < end ? listing.find(' ', line + 12) : std::string::npos;
    if (at != std::string::npos && at + 10 <= end && digit(at + 1) && digit(at + 2) &&
        listing[at + 3] == '-' && digit(at + 4) && digit(at + 5) && listing[at + 6] == '-' &&
        digit(at + 7) && digit(at + 8) && listing[at + 9] == ' ' &&
        listing.compare(at + 10, 9, "<OFFLINE>") != 0) {
      listing.replace(at + 1, kDateMask.size(), kDateMask);
    }
    line = end + 2;
  }
  return listing;
}

// The listing as stored, from its text with "\n" line breaks.
std::string stored(const std::string& body_text, long long files, long long bytes) {
  return crlf(body_text + closing_text(files, bytes));
}

using Runner = std::function<RunResult(const fs::path&, const std::vector<std::string>&)>;

// Every fault is met both in this process and by the real binary.
const std::vector<std::pair<const char*, Runner>> kRunners = {
    {"in process",
     [](const fs::path& home, const std::vector<std::string>& args) { return run_in(home, args); }},
    {"binary", [](const fs::path& home,
                  const std::vector<std::string>& args) { return run_binary(home, args); }},
};

// One area "Area" in directory A, listing `entries`.
void one_area_board(const TempBoard& board, const std::vector<boardgen::Entry>& entries) {
  board.board("B", {{"Area", "A", 0}});
  board.list("A", entries);
}

// --- The listing cannot be stored -------------------------------------

TEST(ListingFaults, ListingThatCannotBeCreatedOrWritten) {
  struct Case {
    const char* output;
    int entries;  // enough for more than one buffer of listing in the large case
    const char* message;
  };
  // No regular file is left behind by any of them.
  const Case cases[] = {
      {"/dev/full", 1, "\nUnable to write /dev/full\n\n"},
      {"/dev/full", 5000, "\nUnable to write /dev/full\n\n"},
      {"NO/SUCH/DIR/OUT.TXT", 1, "\nUnable to creat NO/SUCH/DIR/OUT.TXT\n\n"},
      {"SUBDIR", 1, "\nUnable to creat SUBDIR\n\n"},
      {"SUBDIR/", 1, "\nUnable to creat SUBDIR/\n\n"},
  };
  for (const Case& c : cases) {
    TempBoard board;
    std::vector<boardgen::Entry> entries;
    for (int i = 0; i < c.entries; ++i) entries.push_back(entry("F" + std::to_string(i), "word"));
    one_area_board(board, entries);
    fs::create_directory(board / "SUBDIR");
    for (const auto& [how, run] : kRunners) {
      SCOPED_TRACE(std::string(c.output) + ", " + std::to_string(c.entries) + " entries, " + how);
      RunResult result = run(board.root(), {c.output, "0"});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.message, c.message);
      EXPECT_FALSE(result.listing_exists);
    }
  }
}

// One area of 5000 entries: a listing of well over 150,000 bytes.
void listing_of_many_lines_board(const TempBoard& board) {
  std::vector<boardgen::Entry> entries;
  for (int i = 0; i < 5000; ++i) entries.push_back(entry("F" + std::to_string(i), "word"));
  one_area_board(board, entries);
}

// A listing that the host stops taking part-way (here a file size limit)
// keeps every byte that reached it: exactly the start of the complete
// listing, up to the limit.
TEST(ListingFaults, ListingCutShortByTheHostKeepsWhatReachedIt) {
  TempBoard board;
  listing_of_many_lines_board(board);
  RunResult complete = run_in(board.root(), {"FULL.TXT", "0"});
  ASSERT_EQ(complete.status, 0);
  ASSERT_GT(complete.listing.size(), 150000u);

  // The limit holds for the messages too, so it leaves room for them.
  for (rlim_t limit : {rlim_t{100}, rlim_t{65536}, rlim_t{65537}, rlim_t{100000}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    struct rlimit previous;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit cut = previous;
    cut.rlim_cur = limit;
    // Past the limit a write fails instead of raising SIGXFSZ.
    void (*previous_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    fs::remove(board / "OUT.TXT");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
    RunResult result = run_in(board.root(), {"OUT.TXT", "0"});
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "\nUnable to write OUT.TXT\n\n");
    EXPECT_TRUE(result.listing == complete.listing.substr(0, limit))
        << "the listing holds " << result.listing.size() << " bytes";
  }
}

// A FIFO takes the listing only while someone reads it: with no reader
// the listing cannot be created, and the run does not wait for one.
TEST(ListingFaults, ListingThatIsAFifo) {
  TempBoard board;
  one_area_board(board, {entry("F.ZIP", "f")});
  ASSERT_EQ(mkfifo((board / "OUT.FIFO").c_str(), 0644), 0);
  const std::string complete =
      stored(header("B") + banner("Area") + offline_line("F.ZIP", "f") + summary(0, 0), 0, 0);
  for (const auto& [how, run] : kRunners) {
    SCOPED_TRACE(how);
    RunResult result = run(board.root(), {"OUT.FIFO", "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "\nUnable to creat OUT.FIFO\n\n");

    // A listing this small fits in the FIFO, read once the run is done.
    int reader = open((board / "OUT.FIFO").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    result = run(board.root(), {"OUT.FIFO", "0"});
    EXPECT_EQ(result.status, 0) << result.message;
    std::string listing;
    char buffer[4096];
    for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) listing.append(buffer, got);
    close(reader);
    EXPECT_EQ(listing, complete);
  }
}

// The real binary under a file size limit: the write past the limit fails,
// and the run ends with the write message instead of being killed by
// SIGXFSZ. A new listing keeps what reached it; an old listing, of any
// size, stays byte for byte: the limit holds in place as beside it, so it
// is no reason to write the outfile in place.
TEST(ListingFaults, FileSizeLimitEndsWithTheWriteMessage) {
  TempBoard board;
  listing_of_many_lines_board(board);
  RunResult complete = run_binary(board.root(), {"FULL.TXT", "0"});
  ASSERT_EQ(complete.status, 0);
  // The limit holds for the message too, so it leaves room for it.
  for (rlim_t limit : {rlim_t{100}, rlim_t{65536}, rlim_t{100000}}) {
    for (std::size_t old_size : {std::size_t{0}, std::size_t{13}, std::size_t{limit - 1}}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", old listing of " +
                   std::to_string(old_size));
      fs::remove(board / "OUT.TXT");
      const std::string old_listing = std::string(old_size, 'o');
      if (old_size > 0) board.write("OUT.TXT", old_listing);
      RunResult result = run_binary_with_limit(board.root(), {"OUT.TXT", "0"}, RLIMIT_FSIZE, limit);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.message, "\nUnable to write OUT.TXT\n\n");
      const std::string expected = old_size > 0 ? old_listing : complete.listing.substr(0, limit);
      EXPECT_TRUE(result.listing == expected)
          << "the listing holds " << result.listing.size() << " bytes";
      EXPECT_FALSE(fs::exists(board / "OUT.TXT.dorvanex-tmp"));
    }
  }
}

// The real binary with too little memory for the names of a large area
// directory, read once an entry is not there as spelled. The limit is the
// least address space in which the same board without those names is
// listed whole, so the run fails exactly at reading them: the listing
// keeps every line before, and the run says what happened.
TEST(ListingFaults, OutOfMemoryKeepsTheListingAndSaysSo) {
#ifdef DORVANEX_SANITIZER_RESERVES_MEMORY
  GTEST_SKIP() << "the sanitizer needs more address space than any limit leaves";
#else
  TempBoard board;
  one_area_board(board, {entry("F.ZIP", "f"), entry("GONE.ZIP", "gone"), entry("G.ZIP", "g")});
  board.sized_file("A/F.ZIP", 5);
  board.sized_file("A/G.ZIP", 6);
  rlim_t limit = 0;
  for (rlim_t tried = 2 << 20; tried <= 256u << 20; tried += 256 << 10) {
    if (run_binary_with_limit(board.root(), {"OUT.TXT", "0"}, RLIMIT_AS, tried).status == 0) {
      limit = tried;
      break;
    }
  }
  ASSERT_NE(limit, 0u) << "the small board is not listed in 256 MiB";

  // 12,000 names of 200 bytes: several MiB more than that limit leaves.
  const std::string stem(195, 'n');
  for (int i = 0; i < 12000; ++i) {
    int fd = open((board / "A" / (stem + std::to_string(10000 + i))).c_str(),
                  O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // A new outfile keeps the lines written before the failure.
  fs::remove(board / "OUT.TXT");
  RunResult result = run_binary_with_limit(board.root(), {"OUT.TXT", "0"}, RLIMIT_AS, limit);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nNot enough memory\n\n");
  EXPECT_EQ(mask_dates(result.listing),
            crlf(header("B") + banner("Area") + found_line("F.ZIP", 5, "f")));
#endif
}

// Under any limit of address space the run starts in, it ends with a
// listing or with "Not enough memory", never with an abort: also where
// not even the host's own first allocations can be had.
TEST(ListingFaults, LittleAddressSpaceNeverAborts) {
#ifdef DORVANEX_SANITIZER_RESERVES_MEMORY
  GTEST_SKIP() << "the sanitizer needs more address space than any limit leaves";
#else
  TempBoard board;
  one_area_board(board, {entry("F.ZIP", "f")});
  int listed = 0;
  for (rlim_t kib = 4096; kib <= 12288 && listed < 2; kib += 32) {
    RunResult result = run_binary_with_limit(board.root(), {"OUT.TXT", "0"}, RLIMIT_AS, kib << 10);
    // Below some limit the program is not even loaded: no run starts.
    if (result.status == 127) continue;
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    if (result.status == 0) {
      ++listed;
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "\nNot enough memory\n\n");
  }
  EXPECT_EQ(listed, 2);
#endif
}

// Worker threads need address space for their stacks: where they cannot
// be started, the listing's thread looks every name up itself, and the
// listing is the same.
TEST(ListingFaults, LookUpThreadsThatCannotStart) {
#ifdef DORVANEX_SANITIZER_RESERVES_MEMORY
  GTEST_SKIP() << "the sanitizer needs more address space than any limit leaves";
#else
  TempBoard board;
  std::vector<boardgen::Entry> entries;
  for (int i = 0; i < 600; ++i) {
    std::string name = "F" + std::to_string(i) + ".ZIP";
    entries.push_back(entry(name, "file " + std::to_string(i)));
    if (i % 4 != 0) board.sized_file("A/" + name, i);
  }
  one_area_board(board, entries);
  RunResult unlimited = run_binary(board.root(), {"OUT.TXT", "0"});
  ASSERT_EQ(unlimited.status, 0);
  RunResult limited = run_binary_with_limit(board.root(), {"OUT.TXT", "0"}, RLIMIT_AS, 40u << 20);
  EXPECT_EQ(limited.status, 0) << limited.message;
  EXPECT_TRUE(limited.listing == unlimited.listing) << "the listings differ";
#endif
}

// The overwrite check opens the directories of many list paths at once; a
// limit on open files that lets a run check them one at a time lets it
// check them all.
TEST(ListingFaults, OverwriteCheckWithFewFileDescriptors) {
#ifdef DORVANEX_SANITIZER_RESERVES_MEMORY
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own beside the limit";
#else
  TempBoard board;
  std::vector<boardgen::Area> areas;
  for (int i = 0; i < 100; ++i) areas.push_back({"Area", "A" + std::to_string(i), 0});
  board.board("B", areas);
  for (int i = 0; i < 100; ++i) board.list("A" + std::to_string(i), {entry("F.ZIP", "f")});
  board.write("OUT.TXT", "an old listing");
  RunResult unlimited = run_binary(board.root(), {"OUT.TXT", "0"});
  ASSERT_EQ(unlimited.status, 0) << unlimited.message;
  board.write("OUT.TXT", "an old listing");
  RunResult limited = run_binary_with_limit(board.root(), {"OUT.TXT", "0"}, RLIMIT_NOFILE, 32);
  EXPECT_EQ(limited.status, 0) << limited.message;
  EXPECT_TRUE(limited.listing == unlimited.listing) << "the listings differ";
#endif
}

// --- Board files of the wrong kind --------------------------------------

// A board file that is no regular file counts as one that cannot be
// opened, also for the overwrite check, which reads FILEAREA.BBS when the
// outfile exists: a link to /dev/zero would never end.
TEST(BoardFileFaults, BoardFilesThatAreNoRegularFilesCannotBeOpened) {
  struct Case {
    const char* file;
    const char* message;
    std::string listing;
  };
  const Case cases[] = {
      {"CONFIG.BBS", "\nKESTRANO must be run from your Quarlen directory!", ""},
      {"FILEAREA.BBS", "\nFILEAREA.BBS not found!\n", crlf(header("B"))},
      {"A/KESTRANO.BBS", "\nA\\KESTRANO.BBS not found!\n", crlf(header("B"))},
  };
  struct Kind {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Kind kinds[] = {
      {"directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const Case& c : cases) {
    for (const Kind& kind : kinds) {
      for (bool output_exists : {false, true}) {
        for (const auto& [how, run] : kRunners) {
          SCOPED_TRACE(std::string(c.file) + " a " + kind.what + ", " + how +
                       (output_exists ? ", outfile there before" : ""));
          TempBoard board;
          board.board("B", {{"Area", "A", 0}});
          fs::create_directories(board / "A");
          fs::remove(board / c.file);
          kind.make(board / c.file);
          if (output_exists) board.write("OUT.TXT", "an old listing");
          RunResult result = run(board.root(), {"OUT.TXT", "0"});
          EXPECT_EQ(result.status, 1);
          EXPECT_EQ(result.message, c.message);
          EXPECT_TRUE(result.listing_exists);
          // A failed run leaves the listing it was to replace as it was.
          EXPECT_EQ(result.listing, output_exists ? "an old listing" : c.listing);
        }
      }
    }
  }
}

// A unix socket bound at `path`, left in place once its descriptor is
// closed.
void make_socket(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

// A board file must be a regular file after following links; opening one
// never waits, not even for a FIFO that a writer holds open and never
// writes to.
TEST(BoardFileFaults, ListFilesThatAreNoRegularFiles) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool held_by_a_writer = false;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"FIFO with a writer", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       true},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
      {"socket", make_socket},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("NOWHERE.BBS", p); }},
      {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
      {"link to a directory", [](const fs::path& p) { fs::create_directory_symlink(".", p); }},
  };
  for (const Case& c : cases) {
    for (const auto& [how, run] : kRunners) {
      SCOPED_TRACE(std::string(c.what) + ", " + how);
      TempBoard board;
      board.board("B", {{"Area", "A", 0}});
      fs::create_directories(board / "A");
      fs::path list = board / "A" / "KESTRANO.BBS";
      c.make(list);
      // Open for reading and writing, this end is a writer that never writes.
      int writer = c.held_by_a_writer ? open(list.c_str(), O_RDWR | O_NONBLOCK) : -1;
      if (c.held_by_a_writer) {
        ASSERT_GE(writer, 0);
      }
      RunResult result = run(board.root(), {"OUT.TXT", "0"});
      if (writer >= 0) close(writer);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.message, "\nA\\KESTRANO.BBS not found!\n");
      EXPECT_EQ(result.listing, crlf(header("B")));
    }
  }
}

// --- Board files and directories that cannot be read ----------------------

// /proc/self/mem is a regular file whose first page cannot be read: a read
// error, which must not pass for the end of the file. The overwrite check
// reads FILEAREA.BBS when the outfile exists, and stops before creating
// anything when it cannot.
TEST(ReadFaults, BoardFilesWithReadErrorsStopTheRun) {
  struct Case {
    const char* file;
    const char* message;
    std::string listing;  // of a new outfile; an old one stays as it was
  };
  const Case cases[] = {
      {"CONFIG.BBS", "\nUnable to read CONFIG.BBS\n\n", ""},
      {"FILEAREA.BBS", "\nUnable to read FILEAREA.BBS\n\n", crlf(header("B"))},
      {"A/KESTRANO.BBS", "\nUnable to read A\\KESTRANO.BBS\n\n",
       crlf(header("B") + banner("Area"))},
  };
  for (const Case& c : cases) {
    for (bool output_exists : {false, true}) {
      for (const auto& [how, run] : kRunners) {
        SCOPED_TRACE(std::string(c.file) + ", " + how +
                     (output_exists ? ", outfile there before" : ""));
        TempBoard board;
        one_area_board(board, {entry("F.ZIP", "f")});
        fs::remove(board / c.file);
        fs::create_symlink("/proc/self/mem", board / c.file);
        if (output_exists) board.write("OUT.TXT", "an old listing");
        RunResult result = run(board.root(), {"OUT.TXT", "0"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.listing, output_exists ? "an old listing" : c.listing);
      }
    }
  }
}

// The real disk (found files dated 01-02-03), on which the board file
// stored as `failing_path` fails to read after `good_bytes`.
class FailingReadDisk : public FixedDateDisk {
 public:
  FailingReadDisk(std::string failing_path, std::size_t good_bytes)
      : failing_path_(std::move(failing_path)), good_bytes_(good_bytes) {}
  host::OpenedFile open_board_file(std::string_view path) override {
    return failing(path, FixedDateDisk::open_board_file(path));
  }
  host::OpenedFile open_list_file(std::string_view path) override {
    return failing(path, FixedDateDisk::open_list_file(path));
  }

 private:
  host::OpenedFile failing(std::string_view path, host::OpenedFile opened) {
    if (opened.file && path == failing_path_) {
      opened.file = std::make_unique<FailingBoardFile>(std::move(opened.file), good_bytes_);
    }
    return opened;
  }

  std::string failing_path_;
  std::size_t good_bytes_;
};

// A read error part-way through a board file: the records read whole
// before it are listed, then the run stops with "Unable to read" and the
// path as the board stores it.
TEST(ReadFaults, ReadErrorPartWayKeepsWhatWasReadBefore) {
  TempBoard board;
  board.board("B", {{"One", "A1", 0}, {"Two", "A2", 0}, {"Three", "A3", 0}});
  board.list("A1", {entry("X.ZIP", "x")});
  board.list("A2", {entry("X.ZIP", "x"), entry("Y.ZIP", "y")});
  board.list("A3", {});
  board.sized_file("A1/X.ZIP", 10);
  board.sized_file("A2/X.ZIP", 20);
  const std::string one = banner("One") + "X.ZIP        01-02-03        10  x\n" + summary(1, 10);
  const std::string two_start = banner("Two") + "X.ZIP        01-02-03        20  x\n";
  const std::size_t area = board::kAreaRecordSize;
  const std::size_t record = board::kEntryRecordSize;
  const std::size_t name_end = board::kConfigBoardName.offset + board::kConfigBoardName.width;
  struct Case {
    std::string path;
    std::size_t good_bytes;
    std::string message;
    std::string listing;
  };
  const Case cases[] = {
      {"CONFIG.BBS", 0, "\nUnable to read CONFIG.BBS\n\n", ""},
      {"CONFIG.BBS", name_end - 1, "\nUnable to read CONFIG.BBS\n\n", ""},
      {"FILEAREA.BBS", 0, "\nUnable to read FILEAREA.BBS\n\n", header("B")},
      {"FILEAREA.BBS", area, "\nUnable to read FILEAREA.BBS\n\n", header("B") + one},
      // The second record is whole, the third cut short by the error.
      {"FILEAREA.BBS", 2 * area + 50, "\nUnable to read FILEAREA.BBS\n\n",
       header("B") + one + two_start + "Y.ZIP        01-01-80 <OFFLINE>  y\n" + summary(1, 20)},
      {"A2\\KESTRANO.BBS", record + 10, "\nUnable to read A2\\KESTRANO.BBS\n\n",
       header("B") + one + two_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " failing after " + std::to_string(c.good_bytes) + " bytes");
    fs::remove(board / "OUT.TXT");  // else the overwrite check reads FILEAREA.BBS first
    FailingReadDisk disk(c.path, c.good_bytes);
    RunResult result = run_in(board.root(), {"OUT.TXT", "0"}, &disk);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.listing, crlf(c.listing));
  }

  // Only the board name is read of CONFIG.BBS: an error after it goes unmet.
  FailingReadDisk after_the_name("CONFIG.BBS", name_end);
  RunResult result = run_in(board.root(), {"OUT.TXT", "0"}, &after_the_name);
  EXPECT_EQ(result.status, 0) << result.message;

  // The overwrite check cannot tell whether an existing outfile is a list
  // file named later in FILEAREA.BBS: it creates nothing.
  board.write("OUT.TXT", "an old listing");
  FailingReadDisk check("FILEAREA.BBS", area + 10);
  result = run_in(board.root(), {"OUT.TXT", "0"}, &check);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nUnable to read FILEAREA.BBS\n\n");
  EXPECT_EQ(result.listing, "an old listing");

  // An outfile that is the list file of an area read whole before the
  // error is found to be one first.
  const std::string list_file = read_file(board / "A2/KESTRANO.BBS");
  FailingReadDisk late_error("FILEAREA.BBS", 2 * area + 10);
  result = run_in(board.root(), {"A2/KESTRANO.BBS", "0"}, &late_error);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nUnable to creat A2/KESTRANO.BBS\n\n");
  EXPECT_EQ(read_file(board / "A2/KESTRANO.BBS"), list_file);
}

// Puts a readdir in the host's place for the life of the object: each scan
// gets `good` names as they are, then fails with EIO.
class FailingScans {
 public:
  explicit FailingScans(int good) : previous_(host::posix::read_directory_entry) {
    good_ = good;
    host::posix::read_directory_entry = [](DIR * dir) -> struct dirent* {
      // Per thread, as the look-ups scan directories side by side.
      static thread_local DIR* scanning = nullptr;
      static thread_local int left = 0;
      if (dir != scanning) {
        scanning = dir;
        left = good_;
      }
      if (left-- > 0) return readdir(dir);
      errno = EIO;
      return nullptr;
    };
  }
  ~FailingScans() { host::posix::read_directory_entry = previous_; }
  FailingScans(const FailingScans&) = delete;
  FailingScans& operator=(const FailingScans&) = delete;

 private:
  static inline int good_ = 0;
  struct dirent* (*previous_)(DIR*);
};

// A directory's names are read when a name is not there as spelled. A
// read error part-way through them is a failure: while looking the area's
// entries up it names the area path, while finding a board file the path
// of that file.
TEST(ReadFaults, DirectoryScanThatFailsPartWay) {
  struct Case {
    const char* what;
    std::function<void(const TempBoard&)> make;
    bool output_exists;
    std::string message;
    std::string listing;
  };
  const std::string found = "F1.ZIP       01-02-03         1  one\n";
  auto padding = [](const TempBoard& board, const fs::path& directory) {
    for (int i = 0; i < 10; ++i) board.sized_file(directory / ("PAD" + std::to_string(i)), 0);
  };
  const Case cases[] = {
      {"an entry not spelled as listed",
       [&](const TempBoard& board) {
         board.board("B", {{"Area", "A", 0}});
         board.list("A", {entry("F1.ZIP", "one"), entry("GONE.ZIP", "gone")});
         board.sized_file("A/F1.ZIP", 1);
         padding(board, "A");
       },
       false, "\nUnable to read A\n\n", header("B") + banner("Area") + found},
      {"an area directory not spelled as stored",
       [&](const TempBoard& board) {
         board.board("B", {{"Area", "AREA", 0}});
         board.list("area", {});
         padding(board, ".");
       },
       false, "\nUnable to read AREA\\KESTRANO.BBS\n\n", header("B")},
      {"CONFIG.BBS not spelled so",
       [&](const TempBoard& board) {
         board.board("B", {});
         fs::rename(board / "CONFIG.BBS", board / "config.bbs");
         padding(board, ".");
       },
       false, "\nUnable to read CONFIG.BBS\n\n", ""},
      {"the overwrite check finding the list file",
       [&](const TempBoard& board) {
         board.board("B", {{"Area", "AREA", 0}});
         board.list("area", {});
         padding(board, ".");
       },
       true, "\nUnable to read AREA\\KESTRANO.BBS\n\n", "an old listing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBoard board;
    c.make(board);
    if (c.output_exists) board.write("OUT.TXT", "an old listing");
    FixedDateDisk disk;
    FailingScans failing(3);
    RunResult result = run_in(board.root(), {"OUT.TXT", "0"}, &disk);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.listing, c.output_exists ? c.listing : crlf(c.listing));
  }
}

// A failed scan is not kept: the next look at the directory reads it again.
TEST(ReadFaults, FailedScanIsNotKept) {
  TempBoard board;
  for (int i = 0; i < 10; ++i) board.sized_file("NAME" + std::to_string(i), 0);
  int fd = open(board.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  host::posix::ScannedDirectories scans;
  {
    FailingScans failing(3);
    EXPECT_TRUE(scans.names_of(fd).failed());
  }
  const host::posix::EntryIndex& names = scans.names_of(fd);
  EXPECT_FALSE(names.failed());
  EXPECT_EQ(names.find_other_spelling("name7"), "NAME7");
  close(fd);
}

// A directory read cut by a signal (EINTR, which a handler installed
// without SA_RESTART, or a file system, may still give) is made again:
// the scan is whole, not failed.
TEST(ReadFaults, InterruptedScanIsReadOn) {
  TempBoard board;
  for (int i = 0; i < 10; ++i) board.sized_file("NAME" + std::to_string(i), 0);
  int fd = open(board.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct dirent* (*previous)(DIR*) = host::posix::read_directory_entry;
  // Every other read of the scan is cut before it reads anything.
  host::posix::read_directory_entry = [](DIR * dir) -> struct dirent* {
    static bool cut = false;
    cut = !cut;
    if (!cut) return readdir(dir);
    errno = EINTR;
    return nullptr;
  };
  host::posix::ScannedDirectories scans;
  const host::posix::EntryIndex& names = scans.names_of(fd);
  host::posix::read_directory_entry = previous;
  EXPECT_FALSE(names.failed());
  EXPECT_EQ(names.find_other_spelling("name7"), "NAME7");
  close(fd);
}

// An area's names read ahead of its look-ups, once its list file was
// found, are kept only when read whole and few enough: a scan ahead that
// fails part-way, or that finds more names than are read ahead, is
// dropped, and the look-up that needs the names reads them itself, as it
// would have without the scan ahead.
TEST(ReadFaults, FailedScanAheadIsLeftToTheLookUps) {
  TempBoard board;
  for (int i = 0; i < 10; ++i) board.sized_file("NAME" + std::to_string(i), 3);
  struct Case {
    const char* what;
    int good;  // names each scan reads before it fails; -1: none fails
    std::size_t most_names;
  };
  for (const Case& c : {Case{"a scan that fails part-way", 3, 100},
                        Case{"more names than are read ahead", -1, 4}}) {
    SCOPED_TRACE(c.what);
    int fd = open(board.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    host::ResourceOwner owner;
    host::posix::AreaDirectory area{host::posix::DirectoryHandle(fd), owner, nullptr};
    if (c.good >= 0) {
      FailingScans failing(c.good);
      area.scan_ahead(c.most_names);
    } else {
      area.scan_ahead(c.most_names);
    }
    EXPECT_EQ(area.names_if_built(), nullptr) << "the scan ahead was kept";
    host::FileFacts facts;
    host::FileStamps stamps;
    EXPECT_EQ(host::posix::look_up_in(area, "name7", facts, stamps), host::Answer::found);
    EXPECT_EQ(facts.size, 3);
  }
  // A whole scan is what the look-ups then use.
  int fd = open(board.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  host::ResourceOwner owner;
  host::posix::AreaDirectory area{host::posix::DirectoryHandle(fd), owner, nullptr};
  area.scan_ahead(100);
  ASSERT_NE(area.names_if_built(), nullptr);
  EXPECT_EQ(area.names_if_built()->find_other_spelling("name2"), "NAME2");
}

// The names of a large directory are kept whole and found in any
// spelling, however long they are: names of up to 255 bytes, more of them
// than fill several of the blocks they are kept in.
TEST(ReadFaults, EveryNameOfALargeDirectoryIsFound) {
  TempBoard board;
  std::vector<std::string> names;
  for (int i = 0; i < 2100; ++i) {
    std::string name = "N" + std::to_string(i) + "_";
    name.append(static_cast<std::size_t>(i * 37 % 250), 'X');
    names.push_back(name.substr(0, 255));
    board.sized_file(names.back(), 0);
  }
  int fd = open(board.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  host::posix::ScannedDirectories scans;
  const host::posix::EntryIndex& index = scans.names_of(fd);
  EXPECT_TRUE(index.whole());
  EXPECT_TRUE(index.unique_ignoring_case());
  for (const std::string& name : names) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view other;
    EXPECT_EQ(index.find(name, other), host::posix::EntryIndex::Match::exact) << name;
    EXPECT_EQ(index.find_other_spelling(lower), name);
  }
  EXPECT_EQ(index.find_other_spelling("n2100_"), "");
  close(fd);
}

// --- Entry files ---------------------------------------------------------

TEST(EntryFaults, OnlyRegularFilesAreFoundAfterFollowingLinks) {
  TempBoard board;
  one_area_board(
      board, {entry("FIFO.ZIP", "fifo"), entry("DIR.ZIP", "dir"), entry("DANGLING.ZIP", "dangling"),
              entry("LOOP.ZIP", "loop"), entry("DIRLINK.ZIP", "dirlink"), entry("LINK.ZIP", "link"),
              entry("REAL.ZIP", "real")});
  fs::path area = board / "A";
  ASSERT_EQ(mkfifo((area / "FIFO.ZIP").c_str(), 0644), 0);
  fs::create_directory(area / "DIR.ZIP");
  fs::create_symlink("NOWHERE.ZIP", area / "DANGLING.ZIP");
  fs::create_symlink("LOOP.ZIP", area / "LOOP.ZIP");
  fs::create_directory_symlink("DIR.ZIP", area / "DIRLINK.ZIP");
  board.sized_file("A/REAL.ZIP", 700);
  fs::create_symlink("REAL.ZIP", area / "LINK.ZIP");

  for (const auto& [how, run] : kRunners) {
    SCOPED_TRACE(how);
    RunResult result = run(board.root(), {"OUT.TXT", "0"});
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(mask_dates(result.listing),
              stored(header("B") + banner("Area") + offline_line("FIFO.ZIP", "fifo") +
                         offline_line("DIR.ZIP", "dir") + offline_line("DANGLING.ZIP", "dangling") +
                         offline_line("LOOP.ZIP", "loop") + offline_line("DIRLINK.ZIP", "dirlink") +
                         found_line("LINK.ZIP", 700, "link") + found_line("REAL.ZIP", 700, "real") +
                         summary(2, 1400),
                     2, 1400));
  }
}

TEST(EntryFaults, NamesOfSeventeenAndEighteenBytes) {
  const std::string seventeen = "SEVENTEEN_BYTES.X";
  const std::string eighteen = "EIGHTEEN_BYTES.ZIP";
  ASSERT_EQ(seventeen.size(), 17u);
  ASSERT_EQ(eighteen.size(), 18u);
  TempBoard board;
  // The 18-byte name fills its field without a NUL; a longer one is cut
  // there, so both entries name the same file.
  one_area_board(board, {entry(seventeen, "seventeen"), entry(eighteen, "eighteen"),
                         entry(eighteen + "MORE", "cut"), entry(seventeen + "Y", "missing")});
  board.sized_file("A/" + seventeen, 17);
  board.sized_file("A/" + eighteen, 18);
  for (const auto& [how, run] : kRunners) {
    SCOPED_TRACE(how);
    RunResult result = run(board.root(), {"OUT.TXT", "0"});
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(mask_dates(result.listing),
              stored(header("B") + banner("Area") + found_line(seventeen, 17, "seventeen") +
                         found_line(eighteen, 18, "eighteen") + found_line(eighteen, 18, "cut") +
                         offline_line(seventeen + "Y", "missing") + summary(3, 53),
                     3, 53));
  }
}

// --- Deep directories -----------------------------------------------------

// Makes `path` (relative, possibly longer than the host allows a whole path
// to be) from the current directory, one component at a time.
void make_deep(const fs::path& path) {
  fs::path built;
  for (const fs::path& part : path) {
    built /= part;
    fs::create_directory(built);
  }
}

// Returns to the board directory and removes the deep tree in pieces that
// stay within the host's path length.
struct DeepTree {
  fs::path previous;
  fs::path root;
  fs::path upper;
  fs::path lower;
  ~DeepTree() {
    std::error_code ignored;
    fs::remove_all(*lower.begin(), ignored);
    fs::current_path(root, ignored);
    fs::remove_all(*upper.begin(), ignored);
    fs::current_path(previous, ignored);
  }
};

TEST(PathFaults, HomeDirectoryDeeperThanAWholePathMayBe) {
  TempBoard board;
  board.list("TOP", {entry("TOP.TXT", "top")});
  DeepTree tree{fs::current_path(), board.root(), {}, {}};
  for (int i = 0; i < 25; ++i) {
    tree.upper /= std::string(90, 'u');
    tree.lower /= std::string(90, 'l');
  }
  // Each half is short enough to name from the other's end; together they
  // are longer than any path the host accepts.
  fs::current_path(board.root());
  make_deep(tree.upper);
  fs::current_path(tree.upper);
  make_deep(tree.lower);
  ASSERT_GT(board.root().string().size() + tree.upper.string().size() + tree.lower.string().size(),
            4096u);
  const fs::path& home = tree.lower;
  boardgen::write_file(home / "CONFIG.BBS", boardgen::config_file("B"));
  // A relative area below the home directory, and the area at the top of
  // the board found by a rooted path, which is searched for upwards.
  boardgen::write_file(
      home / "FILEAREA.BBS",
      boardgen::area_file({{"Near", "D\\E", 0}, {"Top", "\\TOP", 0}, {"Drive", "C:\\TOP\\", 0}}));
  boardgen::write_file(home / "D/E/KESTRANO.BBS", boardgen::list_file({entry("NEAR.ZIP", "near")}));
  boardgen::make_sized_file(home / "D/E/NEAR.ZIP", 5);

  for (const auto& [how, run] : kRunners) {
    SCOPED_TRACE(how);
    RunResult result = run(home, {"OUT.TXT", "0"});
    EXPECT_EQ(result.status, 0) << result.message;
    std::string top = banner("Top") + offline_line("TOP.TXT", "top") + summary(0, 0);
    std::string drive = banner("Drive") + offline_line("TOP.TXT", "top") + summary(0, 0);
    EXPECT_EQ(mask_dates(result.listing),
              stored(header("B") + banner("Near") + found_line("NEAR.ZIP", 5, "near") +
                         summary(1, 5) + top + drive,
                     1, 5));
  }
}

// --- Scale ------------------------------------------------------------

TEST(ScaleFaults, TenThousandAreas) {
  constexpr int kAreas = 10000;
  TempBoard board;
  std::vector<boardgen::Area> areas;
  std::string expected = header("B");
  long long files = 0, bytes = 0;
  for (int k = 0; k < kAreas; ++k) {
    std::string directory = "A" + std::to_string(k);
    std::string name = "Area " + std::to_string(k);
    areas.push_back({name, directory, k % 3});
    board.list(directory, {entry("F.ZIP", "file")});
    // Every other area holds its file; areas of privilege 2 are not admitted.
    bool present = k % 2 == 1;
    if (present) board.sized_file(directory + "/F.ZIP", k);
    if (k % 3 == 2) continue;
    expected += banner(name);
    expected += present ? found_line("F.ZIP", k, "file") : offline_line("F.ZIP", "file");
    expected += summary(present ? 1 : 0, present ? k : 0);
    files += present ? 1 : 0;
    bytes += present ? k : 0;
  }
  board.write("FILEAREA.BBS", boardgen::area_file(areas));
  board.write("CONFIG.BBS", boardgen::config_file("B"));

  RunResult result = run_binary(board.root(), {"OUT.TXT", "1"});
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_TRUE(mask_dates(result.listing) == stored(expected, files, bytes))
      << "listing of " << result.listing.size() << " bytes differs";
}

TEST(ScaleFaults, TwoHundredThousandEntriesInOneArea) {
  constexpr int kEntries = 200000;
  TempBoard board;
  std::vector<boardgen::Entry> entries;
  std::string expected = header("B") + banner("Big");
  long long files = 0, bytes = 0;
  char name[16];
  for (int k = 0; k < kEntries; ++k) {
    std::snprintf(name, sizeof name, "F%06d.ZIP", k);
    entries.push_back(entry(name, "d", k % 7 == 6 ? 2 : 0));
    if (k % 7 == 6) continue;  // above the user's privilege
    // One entry in a hundred is on disk; the others are looked for in vain.
    if (k % 100 == 0) {
      board.sized_file(std::string("BIG/") + name, k % 1000);
      expected += found_line(name, k % 1000, "d");
      ++files;
      bytes += k % 1000;
    } else {
      expected += offline_line(name, "d");
    }
  }
  board.board("B", {{"Big", "BIG", 0}});
  board.list("BIG", entries);
  expected += summary(files, bytes);

  RunResult result = run_binary(board.root(), {"OUT.TXT", "1"});
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_TRUE(mask_dates(result.listing) == stored(expected, files, bytes))
      << "listing of " << result.listing.size() << " bytes differs";
}

TEST(ScaleFaults, SparseFilesAboveFourGiBAreCountedWhole) {
  const std::int64_t sizes[] = {2147483647, 2147483648, 4294967295, 4294967296,
                                5 * 1073741824LL + 3};
  TempBoard board;
  std::vector<boardgen::Entry> entries;
  std::string lines;
  long long total = 0;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string name = "BIG" + std::to_string(i) + ".ISO";
    entries.push_back(entry(name, "big"));
    board.sized_file("A/" + name, sizes[i]);
    lines += found_line(name, sizes[i], "big");
    total += sizes[i];
  }
  one_area_board(board, entries);
  for (const auto& [how, run] : kRunners) {
    SCOPED_TRACE(how);
    RunResult result = run(board.root(), {"OUT.TXT", "0"});
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(mask_dates(result.listing),
              stored(header("B") + banner("Area") + lines + summary(5, total), 5, total));
  }
}

// --- Board files cut short ------------------------------------------------

// FILEAREA.BBS holds one whole record and then 0 to 169 bytes of a second.
// The second area exists once its name field is complete; its path is the
// bytes read of the path field; its privilege is -1 until byte 165 is read.
TEST(TruncationFaults, AreaFileCutAtEveryLengthOfARecord) {
  const std::string second_path = "SECOND";
  TempBoard board;
  board.write("CONFIG.BBS", boardgen::config_file("B"));
  // Every path the cut can leave has a list file naming it; the empty path
  // leaves "\KESTRANO.BBS", found in the home directory.
  for (std::size_t n = 0; n <= second_path.size(); ++n) {
    std::string prefix = second_path.substr(0, n);
    board.list(n == 0 ? "." : prefix, {entry((n == 0 ? "HOME" : prefix) + ".TXT", "x")});
  }
  board.list("FIRST", {entry("ONE.TXT", "one")});
  std::string first = boardgen::area_record({"First", "FIRST", 0});
  std::string second = boardgen::area_record({"Second", second_path, 7});

  for (std::size_t extra = 0; extra <= board::kAreaRecordSize; ++extra) {
    board.write("FILEAREA.BBS", first + second.substr(0, extra));
    bool exists = extra >= board::kAreaName.offset + board::kAreaName.width;
    int privilege = extra > board::kAreaPrivilege.offset ? 7 : -1;
    std::size_t path_read = extra > board::kAreaPath.offset ? extra - board::kAreaPath.offset : 0;
    std::string path = second_path.substr(0, std::min(path_read, second_path.size()));
    for (int user : {10, 0, -1}) {
      SCOPED_TRACE("extra bytes " + std::to_string(extra) + ", user " + std::to_string(user));
      std::string expected = header("B");
      if (user >= 0) expected += banner("First") + offline_line("ONE.TXT", "one") + summary(0, 0);
      if (exists && privilege <= user) {
        // Its entry, of privilege 0, is listed for users of privilege 0 or more.
        expected += banner("Second");
        if (user >= 0) expected += offline_line((path.empty() ? "HOME" : path) + ".TXT", "x");
        expected += summary(0, 0);
      }
      RunResult result = run_in(board.root(), {"OUT.TXT", std::to_string(user)});
      EXPECT_EQ(result.status, 0) << result.message;
      EXPECT_EQ(result.listing, stored(expected, 0, 0));
    }
  }
}

// A list file of one whole record and 0 to 384 bytes of the next has the
// second entry only when it is whole.
TEST(TruncationFaults, ListFileCutAtEveryLengthOfARecord) {
  TempBoard board;
  board.board("B", {{"Area", "A", 0}});
  std::string first = boardgen::entry_record(entry("ONE.TXT", "one"));
  std::string second = boardgen::entry_record(entry("TWO.TXT", "two"));
  for (std::size_t extra = 0; extra <= board::kEntryRecordSize; ++extra) {
    SCOPED_TRACE("extra bytes " + std::to_string(extra));
    board.write("A/KESTRANO.BBS", first + second.substr(0, extra));
    std::string lines = offline_line("ONE.TXT", "one");
    if (extra == board::kEntryRecordSize) lines += offline_line("TWO.TXT", "two");
    RunResult result = run_in(board.root(), {"OUT.TXT", "0"});
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(result.listing, stored(header("B") + banner("Area") + lines + summary(0, 0), 0, 0));
  }
}

// CONFIG.BBS cut anywhere around the board name: the name is the bytes read
// of its field, up to a NUL or the field's 61 bytes.
TEST(TruncationFaults, ConfigCutAtEveryLengthAroundTheName) {
  const std::string names[] = {"Short Board", std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                          "abcdefghijklmnopqrstuvwxy")};
  ASSERT_EQ(names[1].size(), board::kConfigBoardName.width);  // no NUL in the field
  TempBoard board;
  board.write("FILEAREA.BBS", "");
  const std::size_t start = board::kConfigBoardName.offset;
  for (const std::string& name : names) {
    std::string config = boardgen::config_file(name);
    for (std::size_t length = start - 5; length <= start + board::kConfigBoardName.width + 5;
         ++length) {
      SCOPED_TRACE(name + ", " + std::to_string(length) + " bytes");
      board.write("CONFIG.BBS", config.substr(0, length));
      std::size_t read = length > start ? length - start : 0;
      std::string expected = name.substr(0, std::min(read, name.size()));
      RunResult result = run_in(board.root(), {"OUT.TXT", "0"});
      EXPECT_EQ(result.status, 0) << result.message;
      EXPECT_EQ(result.listing, stored(header(expected), 0, 0));
    }
  }
}

// --- The board-file check itself ---------------------------------------

// A disk that writes the listing into CONFIG.BBS, as a faulty program might.
// Writes the listing over CONFIG.BBS through a disk that checked nothing
// (the run's own disk makes the listing only where it checked it).
class ConfigWritingDisk : public FakeFactsDisk {
 public:
  ConfigWritingDisk() : FakeFactsDisk({}) {}
  std::unique_ptr<host::OutputFile> create_listing(std::string_view) override {
    return unchecked_->create_listing(board::kConfigFileName);
  }

 private:
  std::unique_ptr<host::Disk> unchecked_ = host::make_real_disk(0);
};

TEST(BoardFilesCheck, ReportsARunThatRewritesABoardFile) {
  static TempBoard* board;
  TempBoard temporary;
  board = &temporary;
  one_area_board(temporary, {});
  EXPECT_NONFATAL_FAILURE(
      {
        ConfigWritingDisk disk;
        run_in(board->root(), {"OUT.TXT", "0"}, &disk);
      },
      "the board file");
}

}  // namespace
