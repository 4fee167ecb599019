// The real binary on real boards: messages and exit statuses, dates from
// the files' own stamps, and the refusal to write over a board file.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cstdlib>

#include "test_board.h"

using namespace testing_support;
using boardgen::entry;

namespace {

// A board "B" with one open area A holding ONE.ZIP (found) and GONE.ZIP.
void simple_board(const TempBoard& board) {
  board.board("B", {{"Area", "A", 0}});
  board.list("A", {entry("ONE.ZIP", "first"), entry("GONE.ZIP", "")});
  board.sized_file("A/ONE.ZIP", 10);
}

TEST(Messages, UsageWithFewerThanTwoArguments) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"OUT.TXT"}}) {
    TempBoard board;
    simple_board(board);
    RunResult result = run_binary(board.root(), args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "\n\n Usage \"DORVANEX <outfile> <privilege>\"");
    EXPECT_FALSE(std::filesystem::exists(board / "OUT.TXT"));
  }
}

TEST(Messages, MissingConfigLeavesAnEmptyListing) {
  TempBoard board;
  simple_board(board);
  std::filesystem::remove(board / "CONFIG.BBS");
  RunResult result = run_binary(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nKESTRANO must be run from your Quarlen directory!");
  EXPECT_TRUE(result.listing_exists);
  EXPECT_EQ(result.listing, "");
}

TEST(Messages, ListingThatCannotBeCreated) {
  TempBoard board;
  simple_board(board);
  std::filesystem::create_directory(board / "ADIR");
  for (const std::string& name :
       std::vector<std::string>{"NO/SUCH/DIR/OUT.TXT", "ADIR", std::string(300, 'L')}) {
    RunResult result = run_binary(board.root(), {name, "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "\nUnable to creat " + name + "\n\n");
  }
}

TEST(Messages, LongOutputNamesAreUsedWhole) {
  TempBoard board;
  simple_board(board);
  std::string name = "A-LISTING-NAME-OF-MANY-CHARACTERS.TXT";
  RunResult result = run_binary(board.root(), {name, "0", "ignored", "extra"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.message, "");
  EXPECT_TRUE(result.listing_exists);
}

TEST(Messages, MissingAreaFileLeavesTheHeader) {
  TempBoard board;
  simple_board(board);
  std::filesystem::remove(board / "FILEAREA.BBS");
  RunResult result = run_binary(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nFILEAREA.BBS not found!\n");
  EXPECT_EQ(result.listing, crlf(header("B")));
}

TEST(Messages, MissingListFileNamesTheStoredPath) {
  TempBoard board;
  board.board("B", {{"Area", "A", 0}, {"Lost", "C:\\LOST\\AREA", 5}});
  board.list("A", {});
  RunResult result = run_binary(board.root(), {"OUT.TXT", "5"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nC:\\LOST\\AREA\\KESTRANO.BBS not found!\n");
  EXPECT_EQ(result.listing, crlf(header("B") + banner("Area") + "\nFiles: 0" +
                                 std::string(56, ' ') + "Bytes: 0\n"));
}

TEST(Messages, FailedWritesAreReported) {
#ifdef _WIN32
  GTEST_SKIP() << "needs /dev/full, a device that refuses every write";
#endif
  TempBoard board;
  simple_board(board);
  RunResult result = run_binary(board.root(), {"/dev/full", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nUnable to write /dev/full\n\n");
}

#ifdef _WIN32
// The date the listing must show for a file: its creation stamp, else its
// last-write stamp, as this process's local date. Here the zone is the
// host's own: the runs cannot be given another one.
std::string expected_date(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  EXPECT_TRUE(GetFileAttributesExA(path.string().c_str(), GetFileExInfoStandard, &data)) << path;
  bool created = data.ftCreationTime.dwLowDateTime || data.ftCreationTime.dwHighDateTime;
  FILETIME local;
  SYSTEMTIME date;
  FileTimeToLocalFileTime(created ? &data.ftCreationTime : &data.ftLastWriteTime, &local);
  FileTimeToSystemTime(&local, &date);
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%02d-%02d", date.wMonth, date.wDay, date.wYear % 100);
  return text;
}

TEST(RealFiles, DatesComeFromTheFilesOwnStamps) {
  TempBoard board;
  board.board("B", {{"Area", "A", 0}});
  board.list("A", {entry("NEW.ZIP", "new"), entry("SPARSE.ISO", "big"), entry("A", "directory")});
  board.sized_file("A/NEW.ZIP", 22);
  board.sized_file("A/SPARSE.ISO", 4500000000);
  std::filesystem::create_directory(board / "A/A");
  RunResult result = run_binary(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.listing,
      crlf(header("B") + banner("Area") + "NEW.ZIP      " + expected_date(board / "A/NEW.ZIP") +
           "        22  new\n" + "SPARSE.ISO   " + expected_date(board / "A/SPARSE.ISO") +
           "  4500000000  big\n" + "A            01-01-80 <OFFLINE>  directory\n" + "\nFiles: 2" +
           std::string(47, ' ') + "Bytes: 4500000022\n" + closing_text(2, 4500000022)));
}
#else
// The date the listing must show for a file: its birth stamp where the
// file system keeps one, else its modification stamp, in the zone `tz`.
std::string expected_date(const std::filesystem::path& path, const char* tz) {
  struct statx sx;
  EXPECT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx), 0);
  bool birth = (sx.stx_mask & STATX_BTIME) && (sx.stx_btime.tv_sec || sx.stx_btime.tv_nsec);
  time_t stamp = birth ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool had = std::getenv("TZ") != nullptr;
  setenv("TZ", tz, 1);
  tzset();
  struct tm local;
  localtime_r(&stamp, &local);
  if (had) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%02d-%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_year % 100);
  return text;
}

TEST(RealFiles, DatesComeFromTheFilesOwnStampsInTheLocalZone) {
  TempBoard board;
  board.board("B", {{"Area", "A", 0}});
  board.list("A", {entry("OLD.ZIP", "old"), entry("NEW.ZIP", "new"), entry("SPARSE.ISO", "big")});
  board.sized_file("A/OLD.ZIP", 1);
  board.sized_file("A/NEW.ZIP", 22);
  board.sized_file("A/SPARSE.ISO", 4500000000);
  // An old modification stamp: shown only where no birth stamp is kept.
  struct timespec times[2] = {{0, UTIME_OMIT}, {946684800 + 12 * 3600, 0}};
  utimensat(AT_FDCWD, (board / "A/OLD.ZIP").c_str(), times, 0);

  // Twenty-six hours apart: the two zones never agree on the date.
  EXPECT_NE(expected_date(board / "A/NEW.ZIP", "WEST+12"),
            expected_date(board / "A/NEW.ZIP", "EAST-14"));
  for (const char* tz : {"WEST+12", "EAST-14"}) {
    SCOPED_TRACE(tz);
    RunResult result = run_binary(board.root(), {"OUT.TXT", "0"}, {std::string("TZ=") + tz});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(
        result.listing,
        crlf(header("B") + banner("Area") + "OLD.ZIP      " +
             expected_date(board / "A/OLD.ZIP", tz) + "         1  old\n" + "NEW.ZIP      " +
             expected_date(board / "A/NEW.ZIP", tz) + "        22  new\n" + "SPARSE.ISO   " +
             expected_date(board / "A/SPARSE.ISO", tz) + "  4500000000  big\n" + "\nFiles: 3" +
             std::string(47, ' ') + "Bytes: 4500000023\n" + closing_text(3, 4500000023)));
  }
}
#endif

#ifdef _WIN32
// Contents and last-write stamp of a file, to show that a run left it alone.
struct Snapshot {
  std::string bytes;
  std::filesystem::file_time_type modified;
};

Snapshot snapshot(const std::filesystem::path& path) {
  return {read_file(path), std::filesystem::last_write_time(path)};
}

void expect_unchanged(const Snapshot& before, const std::filesystem::path& path) {
  Snapshot after = snapshot(path);
  EXPECT_EQ(after.bytes, before.bytes) << path;
  EXPECT_TRUE(after.modified == before.modified) << path;
}
#else
// Contents and stamps of a file, to show that a run left it alone.
struct Snapshot {
  std::string bytes;
  struct timespec modified;
  struct timespec changed;
};

Snapshot snapshot(const std::filesystem::path& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {read_file(path), st.st_mtim, st.st_ctim};
}

void expect_unchanged(const Snapshot& before, const std::filesystem::path& path) {
  Snapshot after = snapshot(path);
  EXPECT_EQ(after.bytes, before.bytes) << path;
  EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
  EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
  EXPECT_EQ(after.changed.tv_sec, before.changed.tv_sec);
  EXPECT_EQ(after.changed.tv_nsec, before.changed.tv_nsec);
}
#endif

TEST(BoardFileGuard, RefusesToWriteTheListingOverABoardFile) {
  struct Case {
    std::string output;
    std::string board_file;  // relative to the home directory BBS
  };
#ifdef _WIN32
  // Drive C: is the host's own here, and symbolic links need rights that
  // test runs lack: relative area paths, and hard links only.
  const std::vector<Case> cases = {
      Case{"CONFIG.BBS", "CONFIG.BBS"}, Case{"FILEAREA.BBS", "FILEAREA.BBS"},
      Case{"../FILES/UTIL/KESTRANO.BBS", "../FILES/UTIL/KESTRANO.BBS"},
      Case{"config.bbs", "CONFIG.BBS"}, Case{"AREA-HARDLINK", "FILEAREA.BBS"}};
  const std::string drive = "..";
#else
  const std::vector<Case> cases = {Case{"CONFIG.BBS", "CONFIG.BBS"},
                                   Case{"FILEAREA.BBS", "FILEAREA.BBS"},
                                   Case{"../FILES/UTIL/KESTRANO.BBS", "../FILES/UTIL/KESTRANO.BBS"},
                                   Case{"CONFIG-LINK", "CONFIG.BBS"},
                                   Case{"AREA-HARDLINK", "FILEAREA.BBS"},
                                   Case{"./../BBS/config.link", "CONFIG.BBS"}};
  const std::string drive = "C:";
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    TempBoard board;
    board.board("B", {{"Hidden", drive + "\\FILES\\UTIL", 99}, {"Open", drive + "\\FILES\\NEW", 0}},
                "BBS");
    board.list("FILES/UTIL", {entry("A.ZIP", "a")});
    board.list("FILES/NEW", {});
#ifndef _WIN32
    std::filesystem::create_symlink("CONFIG.BBS", board / "BBS/CONFIG-LINK");
    std::filesystem::create_symlink("CONFIG-LINK", board / "BBS/config.link");
#endif
    std::filesystem::create_hard_link(board / "BBS/FILEAREA.BBS", board / "BBS/AREA-HARDLINK");
    std::filesystem::path target = board / "BBS" / c.board_file;
    Snapshot before = snapshot(target);

    RunResult result = run_binary(board / "BBS", {c.output, "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "\nUnable to creat " + c.output + "\n\n");
    expect_unchanged(before, target);
  }
}

// A new outfile can itself become a board file: one the board lacks, as
// the list file of an area of any privilege, or one spelled otherwise on
// disk, as the spelling stored wins. Before the listing takes its name it
// is checked as the board's files are found, also at the end of a link:
// the run stops with "Unable to creat" and leaves nothing behind.
TEST(BoardFileGuard, NewListingThatWouldBeABoardFileIsRefused) {
  struct Case {
    const char* what;
    std::string output;
    std::string stored;   // the board file the listing would become
    std::string on_disk;  // the board file as spelled on disk; empty: missing
    bool through_link = false;
  };
  const std::vector<Case> cases = {
      {"a missing list file", "A/KESTRANO.BBS", "A/KESTRANO.BBS", ""},
      {"the missing list file of a hidden area", "H/KESTRANO.BBS", "H/KESTRANO.BBS", ""},
#ifndef _WIN32
      {"a list file spelled otherwise", "A/KESTRANO.BBS", "A/KESTRANO.BBS", "A/kestrano.bbs"},
      {"FILEAREA.BBS spelled otherwise", "FILEAREA.BBS", "FILEAREA.BBS", "filearea.bbs"},
      {"CONFIG.BBS spelled otherwise", "CONFIG.BBS", "CONFIG.BBS", "config.bbs"},
      {"a dangling link to a missing CONFIG.BBS", "LINK", "CONFIG.BBS", "", true},
      {"a dangling link to a missing list file", "LINK", "A/KESTRANO.BBS", "", true},
      {"a dangling link to a hidden area's list file", "LINK", "H/KESTRANO.BBS", "", true},
      {"a missing list file in lower case", "A/kestrano.bbs", "A/KESTRANO.BBS", ""},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBoard board;
    board.board("B", {{"Area", "A", 0}, {"Hidden", "H", 99}});
    board.list("A", {entry("A.ZIP", "a")});
    board.list("H", {});
    std::filesystem::path stored = board / c.stored;
    if (c.on_disk.empty()) {
      std::filesystem::remove(stored);
    } else {
      std::filesystem::rename(stored, board / c.on_disk);
    }
#ifndef _WIN32
    if (c.through_link) std::filesystem::create_symlink(c.stored, board / c.output);
#endif
    RunResult result = run_binary(board.root(), {c.output, "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "\nUnable to creat " + c.output + "\n\n");
    EXPECT_FALSE(std::filesystem::exists(stored));
    EXPECT_FALSE(std::filesystem::exists(board / c.output));
    if (!c.on_disk.empty()) {
      EXPECT_TRUE(std::filesystem::exists(board / c.on_disk));
    }
    std::size_t files = 0;
    for (const auto& file : std::filesystem::recursive_directory_iterator(board.root())) {
      files += file.is_regular_file() || file.is_symlink();
    }
    EXPECT_EQ(files, 4u - c.on_disk.empty() + c.through_link) << "a file was left behind";
  }
}

TEST(BoardFileGuard, OrdinaryListingsAreStillRewritten) {
  TempBoard board;
  simple_board(board);
  board.write("OUT.TXT", std::string(100000, 'x'));
#ifdef _WIN32
  // Names differing only in case are one file here.
  const std::vector<const char*> outputs = {"OUT.TXT"};
#else
  board.write("config.bbs", "a new file differing only in case is no board file");
  const std::vector<const char*> outputs = {"OUT.TXT", "config.bbs"};
#endif
  Snapshot config = snapshot(board / "CONFIG.BBS");
  for (const char* output : outputs) {
    RunResult result = run_binary(board.root(), {output, "0"});
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(result.listing.substr(0, 4), "\r\n  ");
    EXPECT_LT(result.listing.size(), 1000u);
  }
  expect_unchanged(config, board / "CONFIG.BBS");
}

}  // namespace
