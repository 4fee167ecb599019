// Look-ups answered ahead of the listing on worker threads of the Windows
// host: every board and every failure gives what a run without worker
// threads gives, byte for byte.
#include "host/windows/windows_api.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "look_ahead_support.h"
#include "test_board.h"

using namespace testing_support;
using boardgen::entry;

namespace {

// The threads of this process.
unsigned threads_of_this_process() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 thread{};
  thread.dwSize = sizeof thread;
  unsigned count = 0;
  for (bool more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread)) {
    if (thread.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// The real disk with a given number of look-up threads. Names given to
// fail_look_up fail as a disk that cannot be read, whichever thread
// answered them; the threads of the process are counted as each block is
// started.
class ThreadedDisk : public ForwardingDisk {
 public:
  explicit ThreadedDisk(unsigned threads)
      : ForwardingDisk(threads), threads_before_(threads_of_this_process()) {}

  void fail_look_up(std::string name) { failing_ = std::move(name); }
  // The most threads the disk had started as a block was started.
  unsigned threads_started() const { return most_threads_ - threads_before_; }

  void start_look_ups(host::LookUpBlock& block) override {
    ForwardingDisk::start_look_ups(block);
    unsigned threads = threads_of_this_process();
    if (threads > most_threads_) most_threads_ = threads;
  }
  void finish_look_ups(host::LookUpBlock& block) override {
    ForwardingDisk::finish_look_ups(block);
    for (std::size_t i = 0; i < block.count; ++i) {
      if (block.names[i] == failing_) block.answers[i] = host::LookUp::failed;
    }
  }

 private:
  unsigned threads_before_;
  unsigned most_threads_ = 0;
  std::string failing_;
};

RunResult run_with_threads(const fs::path& home, unsigned threads,
                           const std::vector<std::string>& args, const std::string& failing = "") {
  ThreadedDisk disk(threads);
  disk.fail_look_up(failing);
  return run_in(home, args, &disk);
}

// Lists the board from `home` without worker threads and with each count
// of kThreadCounts, and expects the same result every time.
RunResult expect_same_with_any_threads(const fs::path& home, const std::vector<std::string>& args,
                                       const std::string& failing = "") {
  return testing_support::expect_same_with_any_threads(
      [&](unsigned threads) { return run_with_threads(home, threads, args, failing); });
}

// An area of a few entries looked up name by name, which starts the
// workers; areas of many blocks answered from one reading of their
// directory, with every 20th file missing, names in lower case on disk and
// in CP437; a short list in a large directory, looked up name by name; an
// area hidden by privilege, and an empty one.
void mixed_board(const TempBoard& board) {
  board.board("Mixed", {{"Few", "F", 0},
                        {"Many", "M", 0},
                        {"Empty", "E", 0},
                        {"Hidden", "H", 5},
                        {"Large", "L", 0},
                        {"Lower", "W", 10}});
  std::vector<boardgen::Entry> many;
  for (int i = 0; i < 1100; ++i) {
    std::string name = "M" + std::to_string(i) + ".ZIP";
    many.push_back(entry(name, "file number " + std::to_string(i), i % 7 == 0 ? 50 : 0));
    if (i % 20 == 0) continue;  // offline
    if (i % 3 == 0) name[0] = 'm';
    board.sized_file("M/" + name, i * 37);
  }
  many.push_back(entry("CAF\x90.TXT", "CP437 E acute"));
  board.sized_file(std::filesystem::path("M") / L"CAF\u00C9.TXT", 11);
  many.push_back(entry("SUBDIR", "a directory"));
  std::filesystem::create_directories(board / "M/SUBDIR");
  board.list("M", many);

  board.list("F", {entry("ONE.ZIP", "one"), entry("TWO.ZIP", "gone"), entry("three.zip", "")});
  board.sized_file("F/one.zip", 1);
  board.sized_file("F/THREE.ZIP", 3);
  board.list("E", {});
  board.list("H", {entry("SECRET.ZIP", "hidden below 5")});

  std::vector<boardgen::Entry> few_of_many;
  for (int i = 0; i < 400; ++i) {
    board.sized_file("L/L" + std::to_string(i) + ".ZIP", i);
    if (i % 20 == 0) few_of_many.push_back(entry("L" + std::to_string(i) + ".ZIP", ""));
  }
  few_of_many.push_back(entry("NOTHERE.ZIP", ""));
  board.list("L", few_of_many);

  std::vector<boardgen::Entry> lower;
  for (int i = 0; i < 300; ++i) {
    std::string name = "W" + std::to_string(i) + ".ZIP";
    lower.push_back(entry(name, ""));
    name[0] = 'w';
    if (i % 20 != 1) board.sized_file("W/" + name, i);
  }
  board.list("W", lower);
}

TEST(WindowsLookAhead, EveryThreadCountGivesTheSameListing) {
  TempBoard board;
  mixed_board(board);
  for (const char* privilege : {"0", "10", "100"}) {
    SCOPED_TRACE(std::string("privilege ") + privilege);
    RunResult result = expect_same_with_any_threads(board.root(), {"OUT.TXT", privilege});
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_NE(result.listing.find("M1098.ZIP"), std::string::npos);
  }
}

TEST(WindowsLookAhead, FailuresGiveTheSameMessageAndListing) {
  TempBoard board;
  mixed_board(board);

  SCOPED_TRACE("a failed look-up in the first area");
  RunResult failed = expect_same_with_any_threads(board.root(), {"OUT.TXT", "100"}, "M601.ZIP");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.message, "\nUnable to read M\n\n");
  std::string before = failed.listing.substr(0, failed.listing.find("M601.ZIP"));
  EXPECT_NE(before.find("M600.ZIP"), std::string::npos);
  EXPECT_EQ(failed.listing, before) << "something after the failed entry was written";

  SCOPED_TRACE("a list file missing in the last area");
  std::filesystem::remove(board / "W/KESTRANO.BBS");
  RunResult missing = expect_same_with_any_threads(board.root(), {"OUT.TXT", "100"});
  EXPECT_EQ(missing.message, "\nW\\KESTRANO.BBS not found!\n");
}

// With any number of threads, as without: the first list file in order
// that is the outfile refuses it, under any spelling of its path, and a
// list file missing in the middle of a board, over an old listing, is
// reported where the listing reaches it.
TEST(WindowsLookAhead, ListFilesAsOutfileOrMissingAsWithoutThreads) {
  TempBoard board;
  mixed_board(board);
  struct Case {
    const char* outfile;
    const char* message;
  };
  for (const Case& c : {Case{"W\\KESTRANO.BBS", "\nUnable to creat W\\KESTRANO.BBS\n\n"},
                        Case{"m\\kestrano.bbs", "\nUnable to creat m\\kestrano.bbs\n\n"},
                        Case{"E/KESTRANO.BBS", "\nUnable to creat E/KESTRANO.BBS\n\n"}}) {
    SCOPED_TRACE(c.outfile);
    RunResult result = expect_same_with_any_threads(board.root(), {c.outfile, "100"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, c.message);
  }

  SCOPED_TRACE("an existing outfile, then a list file missing in the middle");
  board.write("OUT.TXT", "an old listing");
  RunResult listed = expect_same_with_any_threads(board.root(), {"OUT.TXT", "100"});
  EXPECT_EQ(listed.status, 0) << listed.message;
  std::filesystem::remove(board / "E/KESTRANO.BBS");
  RunResult missing = expect_same_with_any_threads(board.root(), {"OUT.TXT", "100"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.message, "\nE\\KESTRANO.BBS not found!\n");
  EXPECT_NE(missing.listing.find("M1098.ZIP"), std::string::npos);
}

// make_real_disk(n) starts exactly n worker threads, once a block is
// looked up name by name (the board's first area).
TEST(WindowsLookAhead, TheDiskStartsTheThreadsAskedFor) {
  TempBoard board;
  mixed_board(board);
  for (unsigned threads : {0u, 1u, 3u}) {
    ThreadedDisk disk(threads);
    RunResult result = run_in(board.root(), {"OUT.TXT", "100"}, &disk);
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(disk.threads_started(), threads);
  }
}

}  // namespace
