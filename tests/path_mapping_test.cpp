// Board paths mapped onto the host's file system: separators, drive
// letters, rooted paths found from a copy of the board, and names matched
// ignoring case.
#include <gtest/gtest.h>

#include "test_board.h"

using namespace testing_support;
using boardgen::entry;

namespace {

// On Windows the board's paths are the host's own: a drive letter or a
// leading separator names a real drive, so only relative paths can point
// into a temporary copy of a board. The tests of rooted paths are for the
// mapping onto a POSIX file system.
#ifdef _WIN32
bool is_relative(std::string_view stored_path) {
  bool drive = stored_path.size() >= 2 && stored_path[1] == ':';
  return !drive && !stored_path.empty() && stored_path[0] != '\\' && stored_path[0] != '/';
}

#define SKIP_ON_WINDOWS(why) GTEST_SKIP() << why
#else
#define SKIP_ON_WINDOWS(why)
#endif

TEST(PathMapping, DriveLetterPathsFromAHomeInsideACopiedTree) {
  // The board lived in C:\BBS; its copy sits anywhere, with its home
  // directory COPY/BBS. Rooted paths are looked up from the home directory
  // upwards, so C:\BBS\FILES\UTIL resolves to COPY/BBS/FILES/UTIL.
  struct Case {
    std::string stored_path;
  };
  for (const Case& c :
       {Case{"C:\\BBS\\FILES\\UTIL"}, Case{"c:\\bbs\\files\\util"}, Case{"\\BBS\\FILES\\UTIL"},
        Case{"C:/BBS/FILES/UTIL/"}, Case{"D:\\\\BBS\\FILES\\\\UTIL\\"}, Case{"C:BBS\\FILES\\UTIL"},
        Case{"FILES\\UTIL"}, Case{"files/util"}, Case{".\\FILES\\.\\UTIL"},
        Case{"FILES\\..\\FILES\\UTIL"}}) {
    SCOPED_TRACE(c.stored_path);
#ifdef _WIN32
    if (!is_relative(c.stored_path)) continue;
#endif
    TempBoard board;
    board.board("B", {{"Utilities", c.stored_path, 0}}, "COPY/BBS");
    board.list("COPY/BBS/FILES/UTIL", {entry("ARCTOOL.ZIP", "tool")});
    board.sized_file("COPY/BBS/FILES/UTIL/ARCTOOL.ZIP", 870);
    FixedDateDisk disk;
    RunResult result = run_in(board / "COPY/BBS", {"OUT.TXT", "0"}, &disk);
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(result.listing,
              crlf(header("B") + banner("Utilities") + "ARCTOOL.ZIP  01-02-03       870  tool\n" +
                   summary(1, 870) + closing_text(1, 870)));
  }
}

TEST(PathMapping, RootedPathUsesTheFirstBaseUnderWhichItResolves) {
  // Under the home directory FILES/UTIL exists but holds no list file; the
  // copy's root holds the whole path.
  SKIP_ON_WINDOWS("rooted paths name a real drive on Windows");
  TempBoard board;
  board.board("B", {{"Utilities", "C:\\FILES\\UTIL", 0}}, "HOME");
  board.write("HOME/FILES/UTIL/README", "not a list file");
  board.list("FILES/UTIL", {entry("A.ZIP", "")});
  board.sized_file("FILES/UTIL/A.ZIP", 5);
  FixedDateDisk disk;
  RunResult result = run_in(board / "HOME", {"OUT.TXT", "0"}, &disk);
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_EQ(result.listing,
            crlf(header("B") + banner("Utilities") + "A.ZIP        01-02-03         5 \n" +
                 summary(1, 5) + closing_text(1, 5)));
}

TEST(PathMapping, MixedCaseOnDisk) {
  SKIP_ON_WINDOWS("names differing only in case are one file on Windows");
  TempBoard board;
  board.write("bbs/config.bbs", boardgen::config_file("B"));
  board.write("bbs/FileArea.Bbs", boardgen::area_file({{"Utilities", "C:\\BBS\\FILES\\UTIL", 0}}));
  board.write("bbs/Files/Util/kestrano.bbs",
              boardgen::list_file({entry("ARCTOOL.ZIP", ""), entry("readme.TXT", ""),
                                   entry("readme.txt", ""), entry("ALONE.TXT", "")}));
  board.sized_file("bbs/Files/Util/arctool.zip", 1);
  board.sized_file("bbs/Files/Util/readme.txt", 2);
  board.sized_file("bbs/Files/Util/ReadMe.txt", 3);
  board.sized_file("bbs/Files/Util/README.TXT", 4);
  board.sized_file("bbs/Files/Util/alone.txt", 5);
  FixedDateDisk disk;
  RunResult result = run_in(board / "bbs", {"OUT.TXT", "0"}, &disk);
  EXPECT_EQ(result.status, 0) << result.message;
  // An exact spelling wins; else the first match in byte order (README.TXT).
  EXPECT_EQ(result.listing, crlf(header("B") + banner("Utilities") +
                                 "ARCTOOL.ZIP  01-02-03         1 \n"
                                 "readme.TXT   01-02-03         4 \n"
                                 "readme.txt   01-02-03         2 \n"
                                 "ALONE.TXT    01-02-03         5 \n" +
                                 summary(4, 12) + closing_text(4, 12)));
}

// Once an area's names turn out to be in lower case on disk, each is tried
// in lower case first; what is found so, or not, is what the rule finds.
TEST(PathMapping, LowerCaseOnDisk) {
  SKIP_ON_WINDOWS("names differing only in case are one file on Windows");
  TempBoard board;
  board.write("bbs/config.bbs", boardgen::config_file("B"));
  board.write("bbs/filearea.bbs", boardgen::area_file({{"Utilities", "FILES\\UTIL", 0}}));
  board.write(
      "bbs/files/util/kestrano.bbs",
      boardgen::list_file({entry("ARC.ZIP", ""), entry("GONE.TXT", ""), entry("SUBDIR", ""),
                           entry("lower.txt", ""), entry("MIXED.TXT", ""), entry("LAST.TXT", "")}));
  board.sized_file("bbs/files/util/arc.zip", 1);
  std::filesystem::create_directories(board / "bbs/files/util/subdir");
  board.sized_file("bbs/files/util/lower.txt", 4);
  board.sized_file("bbs/files/util/MiXeD.txt", 5);
  board.sized_file("bbs/files/util/last.txt", 6);
  FixedDateDisk disk;
  RunResult result = run_in(board / "bbs", {"OUT.TXT", "0"}, &disk);
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_EQ(result.listing, crlf(header("B") + banner("Utilities") +
                                 "ARC.ZIP      01-02-03         1 \n"
                                 "GONE.TXT     01-01-80 <OFFLINE> \n"
                                 "SUBDIR       01-01-80 <OFFLINE> \n"
                                 "lower.txt    01-02-03         4 \n"
                                 "MIXED.TXT    01-02-03         5 \n"
                                 "LAST.TXT     01-02-03         6 \n" +
                                 summary(4, 16) + closing_text(4, 16)));
}

TEST(PathMapping, MissingListFileIsReportedByItsStoredPath) {
  SKIP_ON_WINDOWS("rooted paths name a real drive on Windows");
  TempBoard board;
  board.board("B",
              {{"First", "C:\\BBS\\FIRST", 0},
               {"Gone", "C:\\BBS\\Gone", 0},
               {"Later", "C:\\BBS\\FIRST", 0}},
              "BBS");
  board.list("BBS/FIRST", {});
  board.write("BBS/GONE/README", "no list file here");
  RunResult result = run_in(board / "BBS", {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nC:\\BBS\\Gone\\KESTRANO.BBS not found!\n");
  // The listing holds the header and every earlier area in full.
  EXPECT_EQ(result.listing, crlf(header("B") + banner("First") + summary(0, 0)));
}

TEST(PathMapping, AListFileThatIsADirectoryCannotBeOpened) {
  TempBoard board;
  board.board("B", {{"Odd", "ODD", 0}});
  std::filesystem::create_directories(board / "ODD/KESTRANO.BBS");
  RunResult result = run_in(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nODD\\KESTRANO.BBS not found!\n");
}

}  // namespace
