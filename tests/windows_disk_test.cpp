// The Windows disk on real files: names the host would take for something
// other than a file of the area stay offline, and case does not matter.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "test_board.h"

using namespace testing_support;
using boardgen::entry;

namespace {

TEST(WindowsDisk, OnlyPlainNamesOfRegularFilesAreFound) {
  struct Case {
    std::string name;
    bool found;
  };
  const std::vector<Case> cases = {
      {"ONE.ZIP", true},    {"one.zip", true},   {"ONE.ZIP:data", false}, {"A:ONE.ZIP", false},
      {"C:ONE.ZIP", false}, {"*.ZIP", false},    {"ONE.?IP", false},      {"<NE.ZIP", false},
      {"NUL", false},       {"con.txt", false},  {"COM1", false},         {"LPT9.ZIP", false},
      {"SUB", false},       {"ONE\tZIP", false}, {"GONE.ZIP", false}};
  TempBoard board;
  board.board("B", {{"Area", "A", 0}});
  std::vector<boardgen::Entry> entries;
  std::string expected;
  for (const Case& c : cases) {
    entries.push_back(entry(c.name, ""));
    expected += c.name + std::string(12 - c.name.size(), ' ') +
                (c.found ? " 01-02-03        10 \n" : " 01-01-80 <OFFLINE> \n");
  }
  board.list("A", entries);
  board.sized_file("A/ONE.ZIP", 10);
  std::filesystem::create_directory(board / "A/SUB");
  FixedDateDisk disk;
  RunResult result = run_in(board.root(), {"OUT.TXT", "0"}, &disk);
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_NE(result.listing.find(crlf(expected)), std::string::npos) << result.listing;
}

TEST(WindowsDisk, AreaDirectoryIsThatOfTheStoredListPath) {
  // A drive-relative area path stays on the current directory of its
  // drive, which is the board's home here.
  TempBoard board;
  std::string drive = board.root().string().substr(0, 2);
  board.board("B", {{"Area", drive + "FILES\\UTIL\\", 0}});
  board.list("FILES/UTIL", {entry("ONE.ZIP", "")});
  board.sized_file("FILES/UTIL/one.zip", 10);
  FixedDateDisk disk;
  RunResult result = run_in(board.root(), {"OUT.TXT", "0"}, &disk);
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_NE(result.listing.find(crlf("ONE.ZIP      01-02-03        10 \n")), std::string::npos)
      << result.listing;
}

// A board file must be a file on a disk. A named pipe with a server opens
// like a file, and reading it would wait for ever: it is refused by its
// type before anything is read.
TEST(WindowsDisk, ListFileThatIsANamedPipeCannotBeOpened) {
  std::string pipe_directory =
      "\\\\.\\pipe\\dorvanex-test-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeA((pipe_directory + "\\KESTRANO.BBS").c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  TempBoard board;
  board.board("B", {{"Area", pipe_directory, 0}});
  RunResult result = run_in(board.root(), {"OUT.TXT", "0"});
  CloseHandle(server);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\n" + pipe_directory + "\\KESTRANO.BBS not found!\n");
  EXPECT_EQ(result.listing, crlf(header("B")));
}

}  // namespace
