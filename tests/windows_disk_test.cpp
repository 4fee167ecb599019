// The Windows disk on real files: names the host would take for something
// other than a file of the area stay offline, and case does not matter.
#include "host/windows/windows_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/windows/file_facts.h"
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

// The real disk answering whole blocks, as a run does (an area's names
// are read as its first block is answered), with every found file dated
// 01-02-03.
class BlockDisk : public FixedDateDisk {
 public:
  void start_look_ups(host::LookUpBlock& block) override { real().start_look_ups(block); }
  void finish_look_ups(host::LookUpBlock& block) override {
    real().finish_look_ups(block);
    for (std::size_t i = 0; i < block.count; ++i) {
      if (block.answers[i] == host::LookUp::found) block.facts[i].date = {1, 2, 2003};
    }
  }
};

// Board bytes in CP437, as DOS programs wrote them, and the names the
// file system holds for them; where the OEM spelling is not there, the
// ANSI one (Windows-1252 under wine) is tried.
struct CodePageCase {
  std::string stored;    // the name as the list file holds it
  std::wstring on_disk;  // the file's name, empty for none
  std::int64_t size;     // the size listed, 0 for an offline entry
};

const std::vector<CodePageCase> kCodePageCases = {
    {"CAF\x90.TXT", L"CAF\u00C9.TXT", 11},  // CP437 0x90 is E acute
    {"\x80"
     "A.TXT",
     L"\u00C7"
     "A.TXT",
     12},  // C cedilla
    {"\xC9"
     "BOX.TXT",
     L"\u2554"
     "BOX.TXT",
     13},                                   // a box-drawing corner
    {"LOW\x82.TXT", L"low\u00E9.txt", 14},  // e acute, lower case on disk
    {"\xC9T.TXT", L"\u00C9T.TXT", 15},      // only the ANSI spelling is there
    {"\x84X.TXT", L"\u00E4X.TXT", 16},      // both there: the OEM one wins
    {"\x84X.TXT", L"\u201EX.TXT", 0},       // (the ANSI spelling of the same bytes)
    {"GONE\x90.TXT", L"", 0},
};

// The listing lines of the code-page cases in an area of `padding` further
// offline entries: few entries are looked up one by one, many answered
// from one reading of the area directory; both must agree.
void expect_code_pages_listed(int padding) {
  TempBoard board;
  board.board("B", {{"Area",
                     "\x90"
                     "AREA",
                     0}});  // the area directory in CP437 too
  std::filesystem::path area = L"\u00C9AREA";
  std::vector<boardgen::Entry> entries;
  std::string expected;
  std::set<std::string> listed;
  for (const CodePageCase& c : kCodePageCases) {
    if (!c.on_disk.empty()) board.sized_file(area / c.on_disk, c.size ? c.size : 99);
    if (!listed.insert(c.stored).second) continue;
    entries.push_back(entry(c.stored, ""));
    char line[64];
    if (c.size) {
      std::snprintf(line, sizeof line, "%-12s 01-02-03 %9lld \n", c.stored.c_str(),
                    static_cast<long long>(c.size));
    } else {
      std::snprintf(line, sizeof line, "%-12s 01-01-80 <OFFLINE> \n", c.stored.c_str());
    }
    expected += line;
  }
  for (int i = 0; i < padding; ++i)
    entries.push_back(entry("PAD" + std::to_string(i) + ".TXT", ""));
  board.list(area, entries);
  BlockDisk disk;
  RunResult result = run_in(board.root(), {"OUT.TXT", "0"}, &disk);
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_NE(result.listing.find(crlf(expected)), std::string::npos) << result.listing;
}

TEST(WindowsDisk, NamesAreFoundByTheOemThenTheAnsiCodePage) {
  expect_code_pages_listed(0);
  expect_code_pages_listed(40);
}

// Names that no directory entry spells, and what else an area directory
// holds, are answered alike one by one and from the directory's names.
void expect_unusual_names_listed(int padding) {
  TempBoard board;
  board.board("B", {{"Area", "A", 0}});
  board.sized_file("A/ONE.ZIP", 10);
  board.sized_file("A/two.zip", 20);
  board.sized_file("A/A long name.text", 30);
  std::filesystem::create_directory(board / "A/SUB");
  wchar_t short_name[MAX_PATH] = L"";
  GetShortPathNameW((board / "A/A long name.text").wstring().c_str(), short_name, MAX_PATH);
  std::string short_file = std::filesystem::path(short_name).filename().string();
  ASSERT_NE(short_file.find('~'), std::string::npos) << short_file;
  const std::vector<std::pair<std::string, std::string>> cases = {{"ONE.ZIP", "       10"},
                                                                  {"one.zip", "       10"},
                                                                  {"ONE.ZIP.", "       10"},
                                                                  {"ONE.ZIP ", "       10"},
                                                                  {"TWO.ZIP", "       20"},
                                                                  {short_file, "       30"},
                                                                  {"SUB", ""},
                                                                  {"ONE", ""},
                                                                  {"NONE~1.ZIP", ""}};
  std::vector<boardgen::Entry> entries;
  std::string expected;
  for (const auto& [name, size] : cases) {
    entries.push_back(entry(name, ""));
    char line[64];
    std::snprintf(line, sizeof line, "%-12s %s \n", name.c_str(),
                  size.empty() ? "01-01-80 <OFFLINE>" : ("01-02-03 " + size).c_str());
    expected += line;
  }
  for (int i = 0; i < padding; ++i)
    entries.push_back(entry("PAD" + std::to_string(i) + ".TXT", ""));
  board.list("A", entries);
  BlockDisk disk;
  RunResult result = run_in(board.root(), {"OUT.TXT", "0"}, &disk);
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_NE(result.listing.find(crlf(expected)), std::string::npos) << result.listing;
}

TEST(WindowsDisk, AreaNamesAnswerAsOpeningTheNameWould) {
  expect_unusual_names_listed(0);
  expect_unusual_names_listed(40);
}

// A long absolute outfile, and a home whose paths pass MAX_PATH, work as
// paths of any length do on Linux.
TEST(WindowsDisk, PathsPastMaxPathAreUsed) {
  TempBoard board;
  std::filesystem::path home = board.root();
  for (char c : std::string("abc")) home /= std::string(70, c);
  std::filesystem::create_directories(home);
  board.board("B", {{"Area", "FILES\\UTIL", 0}}, std::filesystem::relative(home, board.root()));
  board.list(home / "FILES/UTIL", {entry("ONE.ZIP", "")});
  board.sized_file(home / "FILES/UTIL/ONE.ZIP", 10);
  ASSERT_GT(home.string().size(), static_cast<std::size_t>(MAX_PATH));
  ASSERT_LT(home.string().size(), 290u);
  std::filesystem::path outfile =
      home / (std::string(300 - home.string().size() - 5, 'o') + ".TXT");
  ASSERT_EQ(outfile.string().size(), 300u);
  BlockDisk disk;
  RunResult result = run_in(home, {outfile.string(), "0"}, &disk);
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_NE(result.listing.find(crlf("ONE.ZIP      01-02-03        10 \n")), std::string::npos)
      << result.listing;
}

// The outfile as typed on the wide command line: a name with a character
// that the ANSI code page lacks is created as typed, not as the "?" of the
// C runtime's narrow arguments.
TEST(WindowsDisk, OutfileIsTakenFromTheWideCommandLine) {
  TempBoard board;
  board.board("B", {{"Area", "A", 0}});
  board.list("A", {});
  std::wstring binary = std::filesystem::path(DORVANEX_BINARY).wstring();
  if (!binary.empty() && binary[0] == L'/') binary.insert(0, L"Z:");
  std::wstring outfile = L"LIST-\u2713.TXT";  // a check mark
  std::wstring command = L"dorvanex \"" + outfile + L"\" 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(binary.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             board.root().wstring().c_str(), &startup, &process))
      << GetLastError();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 99;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(status, 0u);
  std::string listing = read_file(board / outfile);
  EXPECT_NE(listing.find("Program listing for B."), std::string::npos) << listing;
}

// The listing is shared for reading only: while one run writes it, no
// other program can write into it, and a second run on the same outfile
// cannot create it.
TEST(WindowsDisk, NoSecondWriterWhileTheListingIsWritten) {
  TempBoard board;
  board.board("B", {{"Area", "A", 0}});
  board.list("A", {});
  std::unique_ptr<host::Disk> first = host::make_real_disk();
  std::filesystem::current_path(board.root());
  std::unique_ptr<host::OutputFile> listing = first->create_listing("OUT.TXT");
  ASSERT_TRUE(listing);
  ASSERT_TRUE(listing->write("first", 5));

  // The listing is written to a new file beside the outfile, and renamed
  // over it at the end.
  HANDLE writer = CreateFileW((board / "OUT.TXT.dorvanex-tmp").wstring().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = GetLastError();
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  RunResult second = run_in(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.message, "\nUnable to creat OUT.TXT\n\n");
  EXPECT_EQ(listing->close(host::RunEnd::complete, {}), host::Closed::done);
  EXPECT_EQ(read_file(board / "OUT.TXT"), "first");
}

// The helper that holds a file without sharing it, as another program.
std::wstring hold_file_binary() {
  std::string path = HOLD_FILE_BINARY;
  if (!path.empty() && path[0] == '/') path.insert(0, "Z:");
  return std::filesystem::path(path).wstring();
}

bool is_held(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
}

// Another program holding one board file for a while: started as the run
// comes to open that file, and stopped once it has tried.
class HeldFileDisk : public FixedDateDisk {
 public:
  HeldFileDisk(std::string held, std::filesystem::path path, DWORD milliseconds)
      : held_(std::move(held)), path_(std::move(path)), milliseconds_(milliseconds) {}
  host::OpenedFile open_board_file(std::string_view path) override {
    if (path != held_) return FixedDateDisk::open_board_file(path);
    HANDLE holder = hold();
    host::OpenedFile opened = FixedDateDisk::open_board_file(path);
    let_go(holder);
    return opened;
  }
  host::OpenedFile open_list_file(std::string_view path) override {
    if (path != held_) return FixedDateDisk::open_list_file(path);
    HANDLE holder = hold();
    host::OpenedFile opened = FixedDateDisk::open_list_file(path);
    let_go(holder);
    return opened;
  }

 private:
  // Starts the helper until it holds the file: now and then wine fails to
  // start a program, which then ends before it began.
  HANDLE hold() {
    std::wstring command = L"\"" + hold_file_binary() + L"\" \"" + path_.wstring() + L"\" " +
                           std::to_wstring(milliseconds_);
    DWORD status = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION process{};
      if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        ADD_FAILURE() << "cannot start hold_file: " << GetLastError();
        return nullptr;
      }
      CloseHandle(process.hThread);
      bool held = false;
      while (!(held = is_held(path_)) && WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT) {
      }
      if (held) return process.hProcess;
      GetExitCodeProcess(process.hProcess, &status);
      CloseHandle(process.hProcess);
    }
    ADD_FAILURE() << "hold_file never held the file (exit status " << status << ")";
    return nullptr;
  }
  static void let_go(HANDLE holder) {
    if (!holder) return;
    TerminateProcess(holder, 0);
    WaitForSingleObject(holder, INFINITE);
    CloseHandle(holder);
  }

  std::string held_;
  std::filesystem::path path_;
  DWORD milliseconds_;
};

// Another program holding `path` without sharing it until let_go.
HANDLE start_holding(const std::filesystem::path& path) {
  std::wstring command = L"\"" + hold_file_binary() + L"\" \"" + path.wstring() + L"\" 60000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  while (!is_held(path) && WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT) {
  }
  return process.hProcess;
}

void let_go(HANDLE holder) {
  if (!holder) return;
  TerminateProcess(holder, 0);
  WaitForSingleObject(holder, INFINITE);
  CloseHandle(holder);
}

// The listing replaces its outfile whole, from a new file beside it: none
// is left after a run. An outfile another program holds for the whole run
// (a user downloading it) cannot be replaced, and the run stops before it
// writes anything, as it did when the outfile was truncated; a leftover of
// a run that was killed is removed, the new file of a run still writing is
// not, and the second run stops.
TEST(WindowsDisk, ListingReplacedWhole) {
  TempBoard board;
  board.board("B", {});
  const std::string listing = crlf(header("B") + closing_text(0, 0));
  const std::filesystem::path outfile = board / "OUT.TXT";
  const std::filesystem::path new_file = board / "OUT.TXT.dorvanex-tmp";

  board.write("OUT.TXT", "old");
  RunResult result = run_binary(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_EQ(result.listing, listing);
  EXPECT_FALSE(std::filesystem::exists(new_file));

  board.write("OUT.TXT", "old");
  HANDLE holder = start_holding(outfile);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(is_held(outfile));
  result = run_in(board.root(), {"OUT.TXT", "0"});
  let_go(holder);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nUnable to creat OUT.TXT\n\n");
  EXPECT_EQ(read_file(outfile), "old");
  EXPECT_FALSE(std::filesystem::exists(new_file));

  // Held only once the run is under way: the listing cannot take the
  // outfile's place at the end, which is refused in the same words.
  struct HoldingWhileListing : FixedDateDisk {
    std::filesystem::path outfile;
    HANDLE holder = nullptr;
    host::OpenedFile open_list_file(std::string_view path) override {
      if (!holder) holder = start_holding(outfile);
      return FixedDateDisk::open_list_file(path);
    }
  } holding;
  holding.outfile = outfile;
  board.board("B", {{"Area", "A", 0}});
  board.list("A", {});
  result = run_in(board.root(), {"OUT.TXT", "0"}, &holding);
  let_go(holding.holder);
  EXPECT_TRUE(holding.holder);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nUnable to creat OUT.TXT\n\n");
  EXPECT_EQ(read_file(outfile), "old");
  EXPECT_FALSE(std::filesystem::exists(new_file));
  board.board("B", {});

  board.write("OUT.TXT.dorvanex-tmp", "left by a killed run");
  result = run_in(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_EQ(result.listing, listing);
  EXPECT_FALSE(std::filesystem::exists(new_file));

  board.write("OUT.TXT", "old");
  board.write("OUT.TXT.dorvanex-tmp", "being written");
  holder = start_holding(new_file);
  ASSERT_TRUE(holder);
  result = run_in(board.root(), {"OUT.TXT", "0"});
  let_go(holder);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nUnable to creat OUT.TXT\n\n");
  EXPECT_EQ(read_file(outfile), "old");
  EXPECT_EQ(read_file(new_file), "being written");
}

// An outfile of two names is written in place, so that both show the new
// listing, but only once the run is complete: a run that fails first
// leaves it byte for byte under both names.
TEST(WindowsDisk, OutfileOfTwoNamesIsWrittenOverOnlyOnceComplete) {
  TempBoard board;
  board.board("B", {{"Area", "A", 0}, {"Gone", "GONE", 0}});
  board.list("A", {entry("F.ZIP", "f")});
  board.write("OUT.TXT", "old");
  if (!CreateHardLinkW((board / "LINK.TXT").wstring().c_str(),
                       (board / "OUT.TXT").wstring().c_str(), nullptr)) {
    GTEST_SKIP() << "no hard links here";
  }
  RunResult failed = run_binary(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.message, "\nGONE\\KESTRANO.BBS not found!\n");
  EXPECT_EQ(read_file(board / "OUT.TXT"), "old");
  EXPECT_EQ(read_file(board / "LINK.TXT"), "old");

  board.board("B", {{"Area", "A", 0}});
  RunResult listed = run_binary(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(listed.status, 0) << listed.message;
  EXPECT_EQ(read_file(board / "LINK.TXT"), listed.listing);
  EXPECT_NE(listed.listing.find("F.ZIP"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(board / "OUT.TXT.dorvanex-tmp"));
}

// A new outfile's name taken by another file while the run writes (a
// user's file, another program's listing) is never replaced, on a complete
// run or a failed one: the run stops with "Unable to creat", that file
// keeps its bytes, and the run's new file goes.
TEST(WindowsDisk, NewOutfileNameTakenDuringTheRun) {
  struct MadeWhileListing : FixedDateDisk {
    std::filesystem::path outfile;
    bool made = false;
    host::OpenedFile open_list_file(std::string_view path) override {
      if (!made) {
        std::ofstream(outfile, std::ios::binary) << "a file made meanwhile";
        made = true;
      }
      return FixedDateDisk::open_list_file(path);
    }
  };
  for (bool board_fails : {false, true}) {
    SCOPED_TRACE(board_fails ? "a failed run" : "a complete run");
    TempBoard board;
    if (board_fails) {
      board.board("B", {{"Area", "A", 0}, {"Gone", "GONE", 0}});
    } else {
      board.board("B", {{"Area", "A", 0}});
    }
    board.list("A", {entry("F.ZIP", "f")});
    MadeWhileListing disk;
    disk.outfile = board / "NEW.TXT";
    RunResult result = run_in(board.root(), {"NEW.TXT", "0"}, &disk);
    EXPECT_TRUE(disk.made);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "\nUnable to creat NEW.TXT\n\n");
    EXPECT_EQ(read_file(board / "NEW.TXT"), "a file made meanwhile");
    EXPECT_FALSE(std::filesystem::exists(board / "NEW.TXT.dorvanex-tmp"));
  }
}

// The outfile is the one the board's files were checked against, or the
// run is refused before it writes: another file renamed over it after the
// check, one made where there was none, or the outfile gone, stops the
// run with "Unable to creat", and what is at the name keeps its bytes.
TEST(WindowsDisk, OutfileChangedAfterTheCheckIsRefused) {
  struct ChangedBeforeTheListing : FixedDateDisk {
    std::function<void()> change;
    std::unique_ptr<host::OutputFile> create_listing(std::string_view name) override {
      change();
      return FixedDateDisk::create_listing(name);
    }
  };
  struct Case {
    const char* what;
    bool two_names;    // the outfile has a second name: written in place
    bool there;        // an outfile at the check
    bool replaced;     // another file renamed over it; else removed, or made
    const char* left;  // at the name after the run; null for nothing
  };
  const Case cases[] = {
      {"another file renamed over it", false, true, true, "another listing"},
      {"another file renamed over one of two names", true, true, true, "another listing"},
      {"removed", false, true, false, nullptr},
      {"made where there was none", false, false, true, "another listing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBoard board;
    board.board("B", {{"Area", "A", 0}});
    board.list("A", {entry("F.ZIP", "f")});
    if (c.there) board.write("OUT.TXT", "old");
    if (c.two_names && !CreateHardLinkW((board / "LINK.TXT").wstring().c_str(),
                                        (board / "OUT.TXT").wstring().c_str(), nullptr)) {
      continue;  // no hard links here
    }
    board.write("OTHER.TXT", "another listing");
    ChangedBeforeTheListing disk;
    disk.change = [&] {
      if (c.replaced) {
        std::filesystem::rename(board / "OTHER.TXT", board / "OUT.TXT");
      } else {
        std::filesystem::remove(board / "OUT.TXT");
      }
    };
    RunResult result = run_in(board.root(), {"OUT.TXT", "0"}, &disk);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "\nUnable to creat OUT.TXT\n\n");
    if (c.left) {
      EXPECT_EQ(read_file(board / "OUT.TXT"), c.left);
    } else {
      EXPECT_FALSE(std::filesystem::exists(board / "OUT.TXT"));
    }
    if (c.two_names) {
      EXPECT_EQ(read_file(board / "LINK.TXT"), "old");
    }
    EXPECT_FALSE(std::filesystem::exists(board / "OUT.TXT.dorvanex-tmp"));
  }
}

// The names directly in `directory`, for telling what a run left there.
std::set<std::wstring> names_in(const std::filesystem::path& directory) {
  std::set<std::wstring> names;
  for (const auto& found : std::filesystem::directory_iterator(directory)) {
    names.insert(found.path().filename().wstring());
  }
  return names;
}

// The replacement's cases that the real host can be made to meet under
// wine, each run over a real outfile with the real disk: a complete run
// leaves the new listing whole, a failed or refused one the old listing
// byte for byte (or, where there was none, what was listed before the
// failure), and neither leaves anything else in the directory, no new
// file beside the outfile above all.
TEST(WindowsReplacement, EachCaseOnTheRealHost) {
  enum class Outfile { none, one_name, two_names, read_only, held };
  struct Case {
    const char* what;
    Outfile outfile;
    bool board_fails;  // a list file missing in the middle of the board
    const char* message;
  };
  const char* const refused = "\nUnable to creat OUT.TXT\n\n";
  const char* const missing = "\nGONE\\KESTRANO.BBS not found!\n";
  // A full disk is the table below: it needs a small drive mounted, by root only.
  const Case cases[] = {
      {"a new outfile", Outfile::none, false, ""},
      {"a new outfile, the board failing", Outfile::none, true, missing},
      {"an outfile replaced beside", Outfile::one_name, false, ""},
      {"an outfile replaced beside, the board failing", Outfile::one_name, true, missing},
      {"an outfile of two names, written in place", Outfile::two_names, false, ""},
      {"an outfile of two names, the board failing", Outfile::two_names, true, missing},
      {"a read-only outfile", Outfile::read_only, false, refused},
      {"a read-only outfile, the board failing", Outfile::read_only, true, refused},
      {"an outfile held without sharing deletion", Outfile::held, false, refused},
      {"an outfile held, the board failing", Outfile::held, true, refused},
  };
  const std::string old_listing = crlf("the old listing\n");
  const std::string new_listing = crlf(
      header("B") + banner("Area") + "F.ZIP        01-02-03        10  f\n" + summary(1, 10) +
      banner("Last") + "\nFiles: 0" + std::string(56, ' ') + "Bytes: 0\n" + closing_text(1, 10));
  const std::string listed_before_the_failure =
      crlf(header("B") + banner("Area") + "F.ZIP        01-02-03        10  f\n" + summary(1, 10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBoard board;
    if (c.board_fails) {
      board.board("B", {{"Area", "A", 0}, {"Gone", "GONE", 0}, {"Last", "L", 0}});
    } else {
      board.board("B", {{"Area", "A", 0}, {"Last", "L", 0}});
    }
    board.list("A", {entry("F.ZIP", "f")});
    board.sized_file("A/F.ZIP", 10);
    board.list("L", {});
    const std::filesystem::path outfile = board / "OUT.TXT";
    const std::filesystem::path link = board / "LINK.TXT";
    if (c.outfile != Outfile::none) board.write("OUT.TXT", old_listing);
    if (c.outfile == Outfile::two_names &&
        !CreateHardLinkW(link.wstring().c_str(), outfile.wstring().c_str(), nullptr)) {
      continue;  // no hard links here
    }
    if (c.outfile == Outfile::read_only) {
      ASSERT_TRUE(SetFileAttributesW(outfile.wstring().c_str(), FILE_ATTRIBUTE_READONLY));
      ASSERT_TRUE(GetFileAttributesW(outfile.wstring().c_str()) & FILE_ATTRIBUTE_READONLY);
    }
    HANDLE holder = nullptr;
    if (c.outfile == Outfile::held) {
      holder = start_holding(outfile);
      ASSERT_TRUE(holder);
      ASSERT_TRUE(is_held(outfile));
    }
    std::set<std::wstring> expected_names = names_in(board.root());
    FixedDateDisk disk;
    RunResult result = run_in(board.root(), {"OUT.TXT", "0"}, &disk);
    let_go(holder);
    if (c.outfile == Outfile::read_only) {
      SetFileAttributesW(outfile.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    }

    EXPECT_EQ(result.message, c.message);
    const bool listed = *c.message == '\0';
    EXPECT_EQ(result.status, listed ? 0 : 1);
    if (listed) {
      EXPECT_EQ(read_file(outfile), new_listing);
      if (c.outfile == Outfile::two_names) {
        EXPECT_EQ(read_file(link), new_listing);
      }
      expected_names.insert(L"OUT.TXT");
    } else if (c.outfile == Outfile::none) {
      // There was no listing to keep: what was listed before the failure
      // stays at the name, as it did when the outfile was written as made.
      EXPECT_EQ(read_file(outfile), listed_before_the_failure);
      expected_names.insert(L"OUT.TXT");
    } else {
      EXPECT_EQ(read_file(outfile), old_listing);
      if (c.outfile == Outfile::two_names) {
        EXPECT_EQ(read_file(link), old_listing);
      }
    }
    EXPECT_TRUE(names_in(board.root()) == expected_names);
  }
}

// A small file system mounted at a directory of the board's for one test,
// and unmounted when it ends: wine runs the system's own mount as any
// other program. Only root may mount one.
class SmallDrive {
 public:
  // `kib` KiB in all.
  SmallDrive(const std::filesystem::path& where, std::uintmax_t kib) {
    std::filesystem::create_directory(where);
    std::ofstream(where / "UNDER") << "under the mount";
    unix_ = unix_path(where);
    if (unix_.empty()) return;
    shell("mount -t tmpfs -o size=" + std::to_string(kib) + "k tmpfs '" + unix_ + "'");
    where_ = where;
    mounted_ = wait_for(true);
  }
  ~SmallDrive() {
    if (unix_.empty()) return;
    shell("umount '" + unix_ + "' 2>/dev/null");
    wait_for(false);
  }
  SmallDrive(const SmallDrive&) = delete;
  SmallDrive& operator=(const SmallDrive&) = delete;
  bool mounted() const { return mounted_; }

 private:
  // Wine may report a Unix program ended before it has: the mount is
  // waited for, five seconds at most, and known by the file it hides.
  bool wait_for(bool mounted) const {
    for (int tries = 0; tries < 100; ++tries) {
      if (std::filesystem::exists(where_ / "UNDER") != mounted) return true;
      Sleep(50);
    }
    return false;
  }
  static std::string unix_path(const std::filesystem::path& path) {
    using Convert = char*(CDECL*)(LPCWSTR);
    auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!convert) return {};
    char* name = convert(std::filesystem::absolute(path).wstring().c_str());
    if (!name) return {};
    std::string result = name;
    HeapFree(GetProcessHeap(), 0, name);
    return result;
  }
  static DWORD shell(const std::string& command) {
    std::wstring line = L"Z:\\bin\\sh -c \"" + std::wstring(command.begin(), command.end()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      return 1;
    }
    CloseHandle(process.hThread);
    DWORD status = 1;
    if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0) {
      GetExitCodeProcess(process.hProcess, &status);
    }
    CloseHandle(process.hProcess);
    return status;
  }

  std::filesystem::path where_;
  std::string unix_;
  bool mounted_ = false;
};

// The same rule on a full disk: an outfile on a small drive with room for
// the new listing only in place of the old one is written over once the
// run is complete; with room neither beside nor in place, or a board that
// fails, the old listing stays byte for byte; nothing else is left.
TEST(WindowsReplacement, FullDiskOnTheRealHost) {
  struct Case {
    const char* what;
    bool room_in_place;  // else another file takes most of the drive
    bool board_fails;
    const char* message;
  };
  const char* const no_room = "\nUnable to write SMALL\\OUT.TXT\n\n";
  const char* const missing = "\nGONE\\KESTRANO.BBS not found!\n";
  const Case cases[] = {
      {"no room beside, room in place", true, false, ""},
      {"no room beside, room in place, the board failing", true, true, missing},
      {"no room beside nor in place", false, false, no_room},
      {"no room beside nor in place, the board failing", false, true, missing},
  };
  std::vector<boardgen::Entry> entries;
  for (int i = 0; i < 1300; ++i) {
    entries.push_back(entry("F" + std::to_string(i) + ".ZIP", "a description of some words"));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBoard board;
    board.board("B", {{"Area", "A", 0}, {"Last", "L", 0}});
    board.list("A", entries);
    board.list("L", {});
    FixedDateDisk reference;
    RunResult whole = run_in(board.root(), {"REF.TXT", "0"}, &reference);
    ASSERT_EQ(whole.status, 0) << whole.message;
    const std::size_t size = whole.listing.size();
    ASSERT_GT(size, 64u * 1024);
    if (c.board_fails) {
      board.board("B", {{"Area", "A", 0}, {"Gone", "GONE", 0}, {"Last", "L", 0}});
    }
    // Half a listing free beside an old listing as large as the new one,
    // or beside a small old listing and a file as large as the listing.
    SmallDrive drive(board / "SMALL", (size * 3 / 2 + 4095) / 4096 * 4);
    if (!drive.mounted()) GTEST_SKIP() << "no small drive here: mounting one needs root";
    const std::string old_listing(c.room_in_place ? size : 4096, 'o');
    board.write("SMALL/OUT.TXT", old_listing);
    if (!c.room_in_place) board.write("SMALL/OTHER", std::string(size, 'x'));
    const std::set<std::wstring> expected_names = names_in(board / "SMALL");
    FixedDateDisk disk;
    RunResult result = run_in(board.root(), {"SMALL\\OUT.TXT", "0"}, &disk);
    EXPECT_EQ(result.message, c.message);
    const bool listed = *c.message == '\0';
    EXPECT_EQ(result.status, listed ? 0 : 1);
    EXPECT_TRUE(read_file(board / "SMALL/OUT.TXT") == (listed ? whole.listing : old_listing))
        << "the outfile holds " << read_file(board / "SMALL/OUT.TXT").size() << " bytes";
    EXPECT_TRUE(names_in(board / "SMALL") == expected_names);
    std::filesystem::remove(board / "SMALL/OUT.TXT");
    std::filesystem::remove(board / "SMALL/OTHER");
  }
}

// The long form of a path in the board's directory, past MAX_PATH too.
std::wstring long_form(const std::filesystem::path& path) {
  return L"\\\\?\\" + std::filesystem::absolute(path).make_preferred().wstring();
}

void write_long(const std::filesystem::path& path, const std::string& bytes) {
  HANDLE handle = CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(handle);
}

std::string read_long(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "(none)";
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0)
    bytes.append(buffer, got);
  CloseHandle(handle);
  return bytes;
}

// The names in `directory` that end in the new file's suffix.
std::vector<std::wstring> new_files_in(const std::filesystem::path& directory) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((long_form(directory) + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = found.cFileName;
    const std::wstring suffix = L".dorvanex-tmp";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// A name too long to take the new file's suffix (255 UTF-16 units a name)
// keeps its start, a tilde and eight hex digits made of the whole name, as
// on a POSIX host: the listing is still written beside the outfile, never
// in place, and the new file goes.
TEST(WindowsDisk, NameTooLongForTheSuffixGetsAShorterNewFile) {
  struct SeesTheNewFile : FixedDateDisk {
    std::filesystem::path directory;
    std::vector<std::wstring> seen;
    host::OpenedFile open_list_file(std::string_view path) override {
      seen = new_files_in(directory);
      return FixedDateDisk::open_list_file(path);
    }
  };
  for (std::size_t length : {242, 243, 250, 255}) {
    SCOPED_TRACE("a name of " + std::to_string(length) + " units");
    TempBoard board;
    board.board("B", {{"Area", "A", 0}});
    board.list("A", {entry("F.ZIP", "f")});
    const std::string name(length, 'L');
    write_long(board / name, "old");
    SeesTheNewFile disk;
    disk.directory = board.root();
    RunResult result = run_in(board.root(), {name, "0"}, &disk);
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_NE(read_long(board / name).find("F.ZIP"), std::string::npos);
    ASSERT_EQ(disk.seen.size(), 1u);
    const std::wstring& seen = disk.seen[0];
    if (length <= 242) {
      EXPECT_TRUE(seen == std::wstring(length, L'L') + L".dorvanex-tmp");
    } else {
      EXPECT_EQ(seen.size(), 255u);
      EXPECT_TRUE(seen.compare(0, 234, std::wstring(233, L'L') + L"~") == 0);
      EXPECT_EQ(seen.find_first_not_of(L"0123456789abcdef", 234), 242u);
    }
    EXPECT_TRUE(new_files_in(board.root()).empty());
  }
}

// A board file that another program holds without sharing is waited for
// about a second: let go within it, it is read; held for longer, the run
// stops with "Unable to read" and its path as stored, never "not found".
TEST(WindowsDisk, BoardFileHeldByAnotherProgram) {
  struct Case {
    std::string stored;  // as the run opens it
    std::string on_disk;
    DWORD held_for;
    std::string message;  // empty: the run completes
  };
  const std::vector<Case> cases = {
      {"CONFIG.BBS", "CONFIG.BBS", 60000, "\nUnable to read CONFIG.BBS\n\n"},
      {"FILEAREA.BBS", "FILEAREA.BBS", 60000, "\nUnable to read FILEAREA.BBS\n\n"},
      {"A\\KESTRANO.BBS", "A/KESTRANO.BBS", 60000, "\nUnable to read A\\KESTRANO.BBS\n\n"},
      {"CONFIG.BBS", "CONFIG.BBS", 200, ""},
      {"A\\KESTRANO.BBS", "A/KESTRANO.BBS", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " held for " + std::to_string(c.held_for) + " ms");
    TempBoard board;
    board.board("B", {{"Area", "A", 0}});
    board.list("A", {entry("ONE.ZIP", "")});
    board.sized_file("A/ONE.ZIP", 10);
    HeldFileDisk disk(c.stored, board / c.on_disk, c.held_for);
    RunResult result = run_in(board.root(), {"OUT.TXT", "0"}, &disk);
    if (c.message.empty()) {
      EXPECT_EQ(result.status, 0) << result.message;
      EXPECT_NE(result.listing.find(crlf("ONE.ZIP      01-02-03        10 \n")), std::string::npos)
          << result.listing;
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.message, c.message);
    }
  }
}

// The one table of error codes: only "not there for us" is absent; a file
// held by another program is busy; network and device errors, and a name
// too long even for the long form, are failures.
TEST(WindowsDisk, ErrorCodesByClass) {
  using host::windows::ErrorClass;
  const std::vector<std::pair<DWORD, ErrorClass>> cases = {
      {ERROR_FILE_NOT_FOUND, ErrorClass::absent},
      {ERROR_PATH_NOT_FOUND, ErrorClass::absent},
      {ERROR_INVALID_NAME, ErrorClass::absent},
      {ERROR_DIRECTORY, ErrorClass::absent},
      {ERROR_ACCESS_DENIED, ErrorClass::absent},
      {ERROR_CANT_RESOLVE_FILENAME, ErrorClass::absent},
      {ERROR_SHARING_VIOLATION, ErrorClass::busy},
      {ERROR_LOCK_VIOLATION, ErrorClass::busy},
      {ERROR_BAD_NETPATH, ErrorClass::failed},
      {ERROR_NETNAME_DELETED, ErrorClass::failed},
      {ERROR_BAD_NET_NAME, ErrorClass::failed},
      {ERROR_FILENAME_EXCED_RANGE, ErrorClass::failed},
      {ERROR_NOT_READY, ErrorClass::failed},
      {ERROR_IO_DEVICE, ErrorClass::failed},
      {ERROR_CRC, ErrorClass::failed},
      {ERROR_SEM_TIMEOUT, ErrorClass::failed},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(host::windows::class_of(error), expected) << "error " << error;
  }
}

// Stamps at 00:30 and 23:30 local time in winter and in summer, and one
// whose year kept other daylight-saving rules (2006: from April 2), get
// the dates the Linux build gives in the same zone. Run by CTest once
// with TZ=EST5EDT and once with TZ=JST-9, a zone without daylight saving.
TEST(WindowsDates, EachStampByTheRulesInForceAtIt) {
  const char* zone = std::getenv("TZ");
  struct Stamp {
    const char* name;
    SYSTEMTIME universal;  // year, month, day of week, day, hour, minute
  };
  std::vector<Stamp> stamps;
  std::string expected;
  if (zone && std::string(zone) == "EST5EDT") {
    stamps = {{"WIN0030.TXT", {2023, 1, 0, 15, 5, 30, 0, 0}},
              {"WIN2330.TXT", {2023, 1, 0, 16, 4, 30, 0, 0}},
              {"SUM0030.TXT", {2023, 7, 0, 15, 4, 30, 0, 0}},
              {"SUM2330.TXT", {2023, 7, 0, 16, 3, 30, 0, 0}},
              {"OLD2330.TXT", {2006, 4, 0, 2, 4, 30, 0, 0}}};
  } else if (zone && std::string(zone) == "JST-9") {
    stamps = {{"WIN0030.TXT", {2023, 1, 0, 14, 15, 30, 0, 0}},
              {"WIN2330.TXT", {2023, 1, 0, 15, 14, 30, 0, 0}},
              {"SUM0030.TXT", {2023, 7, 0, 14, 15, 30, 0, 0}},
              {"SUM2330.TXT", {2023, 7, 0, 15, 14, 30, 0, 0}},
              {"OLD2330.TXT", {2006, 4, 0, 1, 14, 30, 0, 0}}};
  } else {
    GTEST_SKIP() << "run with TZ=EST5EDT or TZ=JST-9";
  }
  const char* dates[] = {"01-15-23", "01-15-23", "07-15-23", "07-15-23", "04-01-06"};
  TempBoard board;
  board.board("B", {{"Area", "A", 0}});
  std::vector<boardgen::Entry> entries;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    entries.push_back(entry(stamps[i].name, ""));
    board.sized_file(std::string("A/") + stamps[i].name, 10);
    FILETIME stamp;
    ASSERT_TRUE(SystemTimeToFileTime(&stamps[i].universal, &stamp));
    HANDLE file = CreateFileW((board / "A" / stamps[i].name).wstring().c_str(),
                              FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetFileTime(file, &stamp, nullptr, &stamp));
    CloseHandle(file);
    expected += std::string(stamps[i].name) + "  " + dates[i] + "        10 \n";
  }
  board.list("A", entries);
  RunResult result = run_binary(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_NE(result.listing.find(crlf(expected)), std::string::npos) << result.listing;
}

}  // namespace
