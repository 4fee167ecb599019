// Look-ups answered ahead of the listing on worker threads: every board,
// every failure and every change to the board during a run gives what a
// run without worker threads gives, byte for byte.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "board/layout.h"
#include "host/posix/entry_index.h"
#include "look_ahead_support.h"
#include "test_board.h"

using namespace testing_support;
using boardgen::entry;

namespace {

// The real disk with a given number of look-up threads, and hooks run just
// before a list file is opened and just after a block is started.
class HookedDisk : public ForwardingDisk {
 public:
  explicit HookedDisk(unsigned threads) : ForwardingDisk(threads) {}

  std::function<void(std::string_view list_path)> before_opening;
  // Wraps the board files and list files as they are opened.
  std::function<std::unique_ptr<host::BoardFile>(std::string_view path,
                                                 std::unique_ptr<host::BoardFile> file)>
      opened;
  std::function<void(const host::LookUpBlock& block)> after_starting;

  host::OpenedFile open_board_file(std::string_view path) override {
    return wrapped(path, ForwardingDisk::open_board_file(path));
  }
  host::OpenedFile open_list_file(std::string_view path) override {
    if (before_opening) before_opening(path);
    return wrapped(path, ForwardingDisk::open_list_file(path));
  }
  void start_look_ups(host::LookUpBlock& block) override {
    ForwardingDisk::start_look_ups(block);
    if (after_starting) after_starting(block);
  }
  void finish_look_ups(host::LookUpBlock& block) override {
    ForwardingDisk::finish_look_ups(block);
    if (after_finishing) after_finishing(block);
  }
  std::function<void(const host::LookUpBlock& block)> after_finishing;

 private:
  host::OpenedFile wrapped(std::string_view path, host::OpenedFile file) {
    if (opened && file.file) file.file = opened(path, std::move(file.file));
    return file;
  }
};

RunResult run_with_threads(const fs::path& home, unsigned threads,
                           const std::vector<std::string>& args = {"OUT.TXT", "100"}) {
  HookedDisk disk(threads);
  return run_in(home, args, &disk);
}

// Lists the board from `home` without worker threads and with each count
// of kThreadCounts, and expects the same result every time.
RunResult expect_same_with_any_threads(const fs::path& home,
                                       const std::vector<std::string>& args = {"OUT.TXT", "100"}) {
  return testing_support::expect_same_with_any_threads(
      [&](unsigned threads) { return run_with_threads(home, threads, args); });
}

// Runs tools/synthetic_board to make a board under `home`.
void make_generated_board(const fs::path& home, const std::vector<std::string>& options) {
  std::vector<std::string> args{SYNTHETIC_BOARD_BINARY};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(home.string());
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "synthetic_board failed";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LookAhead, SampleBoardAndGeneratedBoards) {
  TempBoard board;
  boardgen::build_from_manifest(read_text(SAMPLE_MANIFEST), board / "sample");
  RunResult sample = expect_same_with_any_threads(board / "sample/BBS", {"OUT.TXT", "20"});
  EXPECT_EQ(sample.status, 0);

  // Areas of many blocks with every name spelled as listed, and the same
  // board with every name in lower case on disk; then a board of many
  // areas, each smaller than one block.
  const std::vector<std::vector<std::string>> generated = {
      {"--seed", "3", "--drive", "12", "1500"},
      {"--seed", "3", "--drive", "--lower", "12", "1500"},
      {"--seed", "4", "300", "7"},
  };
  for (const std::vector<std::string>& options : generated) {
    std::string name = "generated-" + std::to_string(&options - generated.data());
    make_generated_board(board / name, options);
    RunResult result = expect_same_with_any_threads(board / name);
    EXPECT_EQ(result.status, 0);
    EXPECT_GT(result.listing.size(), 10000u);
  }
}

// A board of small areas: empty list files, areas hidden by privilege,
// entries hidden by privilege, names never looked up, names spelled
// otherwise on disk, directories and links where files are listed.
void mixed_board(const TempBoard& board) {
  board.board("Mixed",
              {{"Empty", "E", 0}, {"Hidden", "H", 5}, {"Files", "F", 0}, {"More", "M", 10}});
  board.list("E", {});
  board.list("H", {entry("SECRET.ZIP", "hidden below 5")});
  std::vector<boardgen::Entry> files;
  for (int i = 0; i < 700; ++i) {
    std::string name = "FILE" + std::to_string(i) + ".ZIP";
    files.push_back(entry(name, "file number " + std::to_string(i), i % 7 == 0 ? 50 : 0));
    if (i % 5 == 0) continue;  // offline
    std::string on_disk = name;
    if (i % 3 == 0) on_disk[0] = 'f';  // found ignoring case
    board.sized_file("F/" + on_disk, i * 37);
  }
  files.push_back(entry("..", "never looked up"));
  files.push_back(entry("A\\B.ZIP", "never looked up"));
  files.push_back(entry("SUBDIR", "a directory"));
  fs::create_directories(board / "F/SUBDIR");
  board.list("F", files);
  // The last area's directory is reached through a link, which a test
  // removes to make the area go while its list file stays.
  board.list("real-M", {entry("LAST.ZIP", "last one")});
  board.sized_file("real-M/LAST.ZIP", 5);
  fs::create_directory_symlink("real-M", board / "M");
}

TEST(LookAhead, SmallAreasAndEveryKindOfEntry) {
  TempBoard board;
  mixed_board(board);
  for (const char* privilege : {"0", "10", "100"}) {
    SCOPED_TRACE(std::string("privilege ") + privilege);
    RunResult result = expect_same_with_any_threads(board.root(), {"OUT.TXT", privilege});
    EXPECT_EQ(result.status, 0);
  }
}

// The look-ups run up to kLookUpBlocksInFlight blocks ahead of the
// listing within a large area, and across small areas the blocks in
// flight span at most 4 areas, whose directories (and names) they keep.
TEST(LookAhead, WindowOfBlocksAndOfAreas) {
  TempBoard board;
  std::vector<boardgen::Area> areas;
  for (int i = 0; i < 12; ++i) areas.push_back({"Small", "S" + std::to_string(i), 0});
  areas.push_back({"Large", "L", 0});
  for (int i = 0; i < 12; ++i) areas.push_back({"Small", "T" + std::to_string(i), 0});
  board.board("B", areas);
  for (int i = 0; i < 12; ++i) {
    board.list("S" + std::to_string(i), {entry("A.ZIP", "a"), entry("B.ZIP", "b")});
    board.list("T" + std::to_string(i), {entry("A.ZIP", "a")});
  }
  std::vector<boardgen::Entry> large;
  for (int i = 0; i < 6000; ++i) large.push_back(entry("F" + std::to_string(i) + ".ZIP", "f"));
  board.list("L", large);
  for (unsigned threads : {0u, 2u}) {
    SCOPED_TRACE(std::to_string(threads) + " look-up threads");
    HookedDisk disk(threads);
    std::size_t lists_opened = 0;
    std::vector<std::size_t> areas_in_flight;  // the list file of each block in flight
    std::size_t most_blocks = 0;
    std::size_t most_areas = 0;
    disk.before_opening = [&](std::string_view) { ++lists_opened; };
    disk.after_starting = [&](const host::LookUpBlock&) {
      areas_in_flight.push_back(lists_opened);
      most_blocks = std::max(most_blocks, areas_in_flight.size());
      most_areas = std::max(most_areas, areas_in_flight.back() - areas_in_flight.front() + 1);
    };
    disk.after_finishing = [&](const host::LookUpBlock&) {
      areas_in_flight.erase(areas_in_flight.begin());
    };
    RunResult result = run_in(board.root(), {"OUT.TXT", "100"}, &disk);
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(most_blocks, host::kLookUpBlocksInFlight);
    EXPECT_EQ(most_areas, 4u);
  }
}

TEST(LookAhead, FailuresGiveTheSameMessageAndListing) {
  TempBoard board;
  mixed_board(board);
  board.write("CONFIG2.BBS", "x");

  SCOPED_TRACE("an unwritable listing");
  RunResult full = expect_same_with_any_threads(board.root(), {"/dev/full", "100"});
  EXPECT_EQ(full.message, "\nUnable to write /dev/full\n\n");

  SCOPED_TRACE("a listing named like a list file");
  RunResult guard = expect_same_with_any_threads(board.root(), {"F/KESTRANO.BBS", "100"});
  EXPECT_EQ(guard.message, "\nUnable to creat F/KESTRANO.BBS\n\n");

  SCOPED_TRACE("a list file missing in the third area");
  fs::remove(board / "F/KESTRANO.BBS");
  RunResult missing = expect_same_with_any_threads(board.root(), {"OUT.TXT", "100"});
  EXPECT_EQ(missing.message, "\nF\\KESTRANO.BBS not found!\n");
  EXPECT_EQ(missing.listing,
            crlf(header("Mixed") + banner("Empty") + summary(0, 0) + banner("Hidden") +
                 "SECRET.ZIP   01-01-80 <OFFLINE>  hidden below 5\n" + summary(0, 0)));
}

// A failed look-up ends the run at its entry, with every line before it
// written, however far ahead the other names were answered.
TEST(LookAhead, FailedLookUpEndsTheRunAtItsEntry) {
  TempBoard board;
  mixed_board(board);
  // The disk fails the name's look-up, whenever and wherever it was made.
  class FailingDisk : public HookedDisk {
   public:
    FailingDisk(unsigned threads, std::string name) : HookedDisk(threads), name_(std::move(name)) {}
    void finish_look_ups(host::LookUpBlock& block) override {
      HookedDisk::finish_look_ups(block);
      for (std::size_t i = 0; i < block.count; ++i) {
        if (block.names[i] == name_) block.answers[i] = host::LookUp::failed;
      }
    }

   private:
    std::string name_;
  };
  RunResult alone;
  for (unsigned threads : {0u, 1u, 4u}) {
    FailingDisk disk(threads, "FILE401.ZIP");
    RunResult result = run_in(board.root(), {"OUT.TXT", "100"}, &disk);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "\nUnable to read F\n\n");
    std::string before = result.listing.substr(0, result.listing.find("FILE401.ZIP"));
    EXPECT_NE(before.find("FILE400.ZIP"), std::string::npos);
    EXPECT_EQ(result.listing, before) << "something after the failed entry was written";
    if (threads == 0) {
      alone = result;
    } else {
      expect_same(alone, result, threads);
    }
  }
}

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// An outfile is checked against the list file of every area before it is
// truncated, or, new, before it takes its name; the paths are found side
// by side, in blocks, and the answer is the one of a check area by area.
TEST(LookAhead, OverwriteCheckOverManyAreas) {
  TempBoard board;
  std::vector<boardgen::Area> areas;
  for (int i = 0; i < 150; ++i) {
    areas.push_back({"Area " + std::to_string(i), "A" + std::to_string(i), i % 4});
  }
  // The next area's list file is found under the home's parent, as its
  // directory under the home holds none; the three after it are beside the
  // home only, spelled in lower case on disk, as on a board copied from its
  // own disk. Two hidden areas have no list file: the first is missing
  // under the home and under its parent, the second beside the home only.
  areas.push_back({"Rooted", "\\FILES\\X", 0});
  for (int i = 0; i < 3; ++i) areas.push_back({"Beside", "C:\\LOW\\Q" + std::to_string(i), 0});
  areas.push_back({"Hidden", "\\FILES\\Y", 200});
  areas.push_back({"Hidden beside", "\\SIDE\\W", 200});
  board.board("B", areas, "BBS");
  for (int i = 0; i < 150; ++i) {
    // Every third area directory and list file spelled otherwise on disk.
    std::string dir = (i % 3 == 0 ? "BBS/a" : "BBS/A") + std::to_string(i);
    board.list(dir, {entry("F.ZIP", "f")});
    if (i % 3 == 0) fs::rename(board / dir / "KESTRANO.BBS", board / dir / "kestrano.bbs");
  }
  board.list("FILES/X", {entry("X.ZIP", "x")});
  fs::create_directories(board / "BBS/FILES/X");
  for (int i = 0; i < 3; ++i) {
    std::string dir = "low/q" + std::to_string(i);
    board.list(dir, {entry("Q.ZIP", "q")});
    fs::rename(board / dir / "KESTRANO.BBS", board / dir / "kestrano.bbs");
  }
  fs::create_directories(board / "BBS/FILES/Y");
  fs::create_directories(board / "FILES/Y");
  fs::create_directories(board / "side/w");

  const fs::path home = board / "BBS";
  struct Case {
    std::string output;
    bool exists;
    bool is_list_file;  // is one, or would be one were it made
  };
  const Case cases[] = {
      {"A1/KESTRANO.BBS", true, true},
      {"A130/KESTRANO.BBS", true, true},
      {"a99/kestrano.bbs", true, true},
      {"../FILES/X/KESTRANO.BBS", true, true},
      {"../low/q2/kestrano.bbs", true, true},
      {"A131/OTHER.TXT", true, false},
      {"OUT.TXT", true, false},
      {"../FILES/Y/KESTRANO.BBS", false, true},
      {"../side/w/kestrano.bbs", false, true},
      {"../side/w/OTHER.TXT", false, false},
      {"NEW.TXT", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    if (c.exists && !c.is_list_file) board.write(fs::path("BBS") / c.output, "an old listing");
    const std::string old = c.exists ? read_text((home / c.output).string()) : "";
    RunResult result = expect_same_with_any_threads(home, {c.output, "100"});
    if (c.is_list_file) {
      EXPECT_EQ(result.message, "\nUnable to creat " + c.output + "\n\n");
      if (c.exists) {
        EXPECT_EQ(result.listing, old);
      } else {
        EXPECT_FALSE(fs::exists(home / c.output));
      }
    } else {
      EXPECT_EQ(result.status, 0) << result.message;
      EXPECT_EQ(count_of(result.listing, "Files: "), 154u);
    }
  }
}

// Lists the board from `home` with the board file stored as `path` failing
// after `good` bytes, without worker threads and with each count of
// kThreadCounts; expects the same result every time and returns it.
RunResult run_with_failing_file(const fs::path& home, std::string_view path, std::size_t good) {
  auto list = [&](unsigned threads) {
    HookedDisk disk(threads);
    disk.opened = [&](std::string_view opened, std::unique_ptr<host::BoardFile> file) {
      if (opened != path) return file;
      return std::unique_ptr<host::BoardFile>(
          std::make_unique<FailingBoardFile>(std::move(file), good));
    };
    return run_in(home, {"OUT.TXT", "100"}, &disk);
  };
  return testing_support::expect_same_with_any_threads(list);
}

// A board file that cannot be read to its end stops the run where the
// listing reaches the part that could not be read, however far ahead the
// file was read: with every line before it, and nothing after.
TEST(LookAhead, BoardFileReadErrorsStopTheRunWhereTheListingReachesThem) {
  // The list file of the third area: 400 records are read (342 with the
  // reader's first block), then a read fails.
  TempBoard board;
  mixed_board(board);
  RunResult failed = run_with_failing_file(board.root(), "F\\KESTRANO.BBS", 400 * 384);
  EXPECT_EQ(failed.message, "\nUnable to read F\\KESTRANO.BBS\n\n");
  EXPECT_NE(failed.listing.find("FILE399.ZIP"), std::string::npos);
  EXPECT_EQ(failed.listing.find("FILE400.ZIP"), std::string::npos);
  EXPECT_EQ(count_of(failed.listing, "Files: "), 2u);  // areas E and H only

  // FILEAREA.BBS of 800 areas: 790 records are read (776 with the reader's
  // first block), then a read fails.
  make_generated_board(board / "many", {"--seed", "5", "800", "1"});
  failed = run_with_failing_file(board / "many", "FILEAREA.BBS", 790 * 169);
  EXPECT_EQ(failed.message, "\nUnable to read FILEAREA.BBS\n\n");
  EXPECT_EQ(count_of(failed.listing, "Files: "), 790u);
  EXPECT_NE(failed.listing.find("Area 0790:"), std::string::npos);
  EXPECT_EQ(failed.listing.find("Area 0791:"), std::string::npos);
}

TEST(LookAhead, AreaRemovedDuringTheRun) {
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " look-up threads");
    RunResult results[2];
    for (unsigned run = 0; run < 2; ++run) {
      TempBoard board;
      mixed_board(board);
      HookedDisk disk(run == 0 ? 0 : threads);
      // The last area goes just before the third area's list file is
      // opened, while the names of the first are still being looked up.
      disk.before_opening = [&](std::string_view path) {
        if (path.substr(0, 2) == "F\\") fs::remove(board / "M");
      };
      results[run] = run_in(board.root(), {"OUT.TXT", "100"}, &disk);
    }
    EXPECT_EQ(results[0].message, "\nM\\KESTRANO.BBS not found!\n");
    expect_same(results[0], results[1], threads);
  }
}

// A list file renamed to another spelling after the look-ahead found it,
// and before the listing opens it, is found again as it is now spelled, as
// a run without look-ups ahead finds it. Before the rename the hook has
// the disk resolve a board path, which first waits for the search of the
// next list file under way: the old spelling is then surely found.
TEST(LookAhead, ListFileRenamedAfterItWasFoundAhead) {
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " look-up threads");
    RunResult results[2];
    for (unsigned run = 0; run < 2; ++run) {
      TempBoard board;
      mixed_board(board);
      HookedDisk disk(run == 0 ? 0 : threads);
      // The list file of area F is expected once area H's is opened; it
      // gets its spelling back once it was read, in the last area.
      disk.after_starting = [&](const host::LookUpBlock& block) {
        if (block.count == 0) return;
        if (block.names[0] == "SECRET.ZIP") {
          disk.is_same_file(board::kConfigFileName, board::kAreaFileName);
          fs::rename(board / "F/KESTRANO.BBS", board / "F/kestrano.bbs");
        } else if (block.names[0] == "LAST.ZIP") {
          fs::rename(board / "F/kestrano.bbs", board / "F/KESTRANO.BBS");
        }
      };
      results[run] = run_in(board.root(), {"OUT.TXT", "100"}, &disk);
    }
    EXPECT_EQ(results[0].status, 0) << results[0].message;
    expect_same(results[0], results[1], threads);
  }
}

// A board whose list files and names are spelled in lower case on disk,
// as a copy from a DOS disk may leave them: the check against an existing
// outfile reads each area directory to find its list file.
void lower_case_board(const TempBoard& board) {
  board.board("Lower", {{"One", "A", 0}, {"Two", "B", 0}, {"Three", "C", 0}});
  for (const char* area : {"A", "B", "C"}) {
    std::vector<boardgen::Entry> entries;
    for (int i = 0; i < 40; ++i) {
      std::string name = std::string(area) + "FILE" + std::to_string(i) + ".ZIP";
      entries.push_back(entry(name, "file " + std::to_string(i)));
      std::string on_disk = name;
      for (char& c : on_disk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (i % 4 != 0) board.sized_file(fs::path(area) / on_disk, 100 + i);
    }
    board.list(area, entries);
    fs::rename(board / area / "KESTRANO.BBS", board / area / "kestrano.bbs");
  }
  // What the check finds is kept only for directories not changed just
  // before: the clock that stamps changes moves in steps of some ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// Counts the directories read while `counting` is set.
class CountedScans {
 public:
  CountedScans() : previous_(host::posix::read_directory_entry) {
    host::posix::read_directory_entry = [](DIR * dir) -> struct dirent* {
      struct dirent* entry = readdir(dir);
      if (counting.load() && !entry) ended.fetch_add(1);
      return entry;
    };
  }
  ~CountedScans() { host::posix::read_directory_entry = previous_; }
  CountedScans(const CountedScans&) = delete;
  CountedScans& operator=(const CountedScans&) = delete;
  static inline std::atomic<bool> counting{false};
  static inline std::atomic<int> ended{0};  // scans read to their end

 private:
  struct dirent* (*previous_)(DIR*);
};

// What the check against an existing outfile found of list files spelled
// otherwise on disk is handed to the walk, which then reads no area
// directory again; the listing is the one a new outfile gets, whose check
// finds nothing. A directory changed after the check, before the walk
// reaches it, is found as it is then: in B a list file comes whose
// spelling sorts before the one the check found.
TEST(LookAhead, CheckFindingsHandedToTheWalk) {
  CountedScans scans;
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " look-up threads");
    for (bool changed : {false, true}) {
      SCOPED_TRACE(changed ? "changed after the check" : "unchanged");
      TempBoard board;
      lower_case_board(board);
      auto change = [&] {
        board.write("B/Kestrano.bbs", boardgen::list_file({entry("BFILE1.ZIP", "the first")}));
      };
      HookedDisk fresh(threads);
      if (changed) change();
      RunResult expected = run_in(board.root(), {"NEW.TXT", "100"}, &fresh);
      ASSERT_EQ(expected.status, 0) << expected.message;
      if (changed) {
        fs::remove(board / "B/Kestrano.bbs");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }

      board.write("OUT.TXT", "an old listing");
      HookedDisk disk(threads);
      disk.before_opening = [&](std::string_view path) {
        if (path != "A\\KESTRANO.BBS") return;
        if (changed) change();
        CountedScans::ended = 0;
        CountedScans::counting = true;
      };
      RunResult result = run_in(board.root(), {"OUT.TXT", "100"}, &disk);
      CountedScans::counting = false;
      EXPECT_EQ(result.status, 0) << result.message;
      EXPECT_TRUE(result.listing == expected.listing) << "the listings differ";
      if (!changed) {
        EXPECT_EQ(CountedScans::ended.load(), 0) << "the walk read directories again";
      }
    }
  }
}

// Puts a readdir in the host's place for the life of the object that
// notes each directory scanned and holds the scans of one directory up
// until let go (or a few seconds have passed, so that a run that waits
// for that scan still ends).
class HeldScans {
 public:
  explicit HeldScans(ino_t held) : previous_(host::posix::read_directory_entry) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      scanned_.clear();
      let_go_ = held_one_ = timed_out_ = false;
    }
    held_ = held;
    host::posix::read_directory_entry = [](DIR * dir) -> struct dirent* {
      struct stat st;
      if (fstat(dirfd(dir), &st) == 0) {
        scanned(st.st_ino);
        if (st.st_ino == held_) wait_until_let_go();
      }
      return readdir(dir);
    };
  }
  ~HeldScans() { host::posix::read_directory_entry = previous_; }
  HeldScans(const HeldScans&) = delete;
  HeldScans& operator=(const HeldScans&) = delete;

  // Waits until a directory is scanned; false after a few seconds.
  bool wait_for_scan_of(ino_t directory) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return scanned_.count(directory) > 0; });
  }
  void let_go() {
    std::lock_guard<std::mutex> lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  bool was_scanned(ino_t directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    return scanned_.count(directory) > 0;
  }
  bool held_one() const { return held_one_; }
  // Whether a held scan went on only once the few seconds had passed.
  bool timed_out() const { return timed_out_; }

 private:
  static void scanned(ino_t directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    scanned_.insert(directory);
    changed_.notify_all();
  }
  static void wait_until_let_go() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_one_ = true;
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [] { return let_go_; })) {
      let_go_ = true;
      timed_out_ = true;
    }
  }

  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline std::set<ino_t> scanned_;
  static inline ino_t held_ = 0;
  static inline bool let_go_ = false;
  static inline bool held_one_ = false;
  static inline bool timed_out_ = false;
  struct dirent* (*previous_)(DIR*);
};

ino_t inode_of(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Once some area's look-ups have needed its names, each new area's
// directory is read on a worker once its list file is open: the listing
// waits for the next list file to be found, not for that scan, and the
// blocks of the area wait for it only where a name is missing as spelled.
// Here the scan of area C's directory is held up until the listing opens
// area D's list file, which it does while C's blocks are still under way;
// the listing is the plain walk's.
constexpr int kFilesToWakeTheWorkers =
    static_cast<int>(host::kLookUpBlocksInFlight / 2 * host::LookUpBlock::kCapacity);

TEST(LookAhead, NextListFileIsFoundWhileTheAreaBeforeIsScanned) {
  TempBoard board;
  const char* const areas[] = {"A", "B", "C", "D"};
  std::vector<boardgen::Area> records;
  for (const char* area : areas) {
    records.push_back({area, area, 0});
    std::string name = std::string(area) + "1.ZIP";
    std::vector<boardgen::Entry> entries = {entry(std::string(area) + "2.ZIP", "spelled otherwise"),
                                            entry(name, "there"), entry("GONE.ZIP", "missing")};
    // Area A has blocks enough that they wake the workers by themselves,
    // so that its look-ups are made while the listing is held in the hook
    // below, whatever the threads' timing.
    for (int i = 0; std::string(area) == "A" && i < kFilesToWakeTheWorkers; ++i) {
      std::string more = "F" + std::to_string(10000 + i) + ".ZIP";
      entries.push_back(entry(more, "one of many"));
      board.sized_file("A/" + more, 1);
    }
    board.list(area, entries);
    board.sized_file(std::string(area) + "/" + name, 10);
    board.sized_file(std::string(area) + "/" + area + "2.zip", 20);
  }
  board.board("B", records);
  RunResult plain = run_with_threads(board.root(), 0);
  ASSERT_EQ(plain.status, 0) << plain.message;

  HeldScans scans(inode_of(board / "C"));
  HookedDisk disk(3);
  disk.before_opening = [&](std::string_view path) {
    // Area A's look-ups need its names before B is opened, so that the
    // areas after B are read ahead.
    if (path.rfind("B", 0) == 0) {
      EXPECT_TRUE(scans.wait_for_scan_of(inode_of(board / "A")));
    }
    if (path.rfind("D", 0) == 0) scans.let_go();
  };
  RunResult ahead = run_in(board.root(), {"OUT.TXT", "100"}, &disk);
  EXPECT_TRUE(scans.held_one()) << "area C's directory was not read";
  EXPECT_FALSE(scans.timed_out()) << "the listing waited for the scan of area C";
  expect_same(plain, ahead, 3);
}

// The next area's directory is read as soon as its list file has been
// found, while the area before is still being listed, rather than when
// that list file is opened: the first look-ups of the area then find the
// scan done or under way for some time. Here each block of area C gives
// the search for D's list file time to end; D's directory is read before
// the listing opens D's list file.
TEST(LookAhead, NextAreaIsScannedOnceItsListFileIsFound) {
  TempBoard board;
  const std::string areas[] = {"A", "B", "C", "D"};
  std::vector<boardgen::Area> records;
  for (const std::string& area : areas) {
    records.push_back({area, area, 0});
    // A name missing in each area, so that every area directory is read.
    std::vector<boardgen::Entry> entries = {entry(area + "GONE.ZIP", "missing")};
    int more = area == "A"   ? kFilesToWakeTheWorkers
               : area == "C" ? static_cast<int>(3 * host::LookUpBlock::kCapacity)
                             : 0;
    for (int i = 0; i < more; ++i) {
      std::string name = area + std::to_string(10000 + i) + ".ZIP";
      entries.push_back(entry(name, "one of many"));
      board.sized_file(area + "/" + name, 1);
    }
    board.list(area, entries);
  }
  board.board("B", records);
  RunResult plain = run_with_threads(board.root(), 0);
  ASSERT_EQ(plain.status, 0) << plain.message;

  HeldScans scans(0);  // notes the scans, holds none
  HookedDisk disk(3);
  bool read_before_opening = false;
  disk.before_opening = [&](std::string_view path) {
    // Area A's look-ups need its names before B is opened, so that the
    // areas after B are read ahead.
    if (path.rfind("B", 0) == 0) {
      EXPECT_TRUE(scans.wait_for_scan_of(inode_of(board / "A")));
    }
    if (path.rfind("D", 0) == 0) read_before_opening = scans.was_scanned(inode_of(board / "D"));
  };
  disk.after_starting = [&](const host::LookUpBlock& block) {
    if (block.count > 0 && block.names[0].rfind("C", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  };
  RunResult ahead = run_in(board.root(), {"OUT.TXT", "100"}, &disk);
  EXPECT_TRUE(read_before_opening)
      << "area D's directory was read only once its list file was open";
  expect_same(plain, ahead, 3);
}

// The look-ups ahead need no descriptor that a run without them would
// not: under every limit on open files, from one too small for either run
// up, a run lists what the plain walk lists, or stops where it stops with
// its message. Every area directory is scanned for missed names; list
// files are found as spelled and ignoring case, with and without a drive
// letter, and with an outfile there before, which has the run check every
// list path first.
TEST(LookAhead, FewDescriptorsGiveWhatThePlainWalkGives) {
#ifdef DORVANEX_SANITIZER_RESERVES_MEMORY
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own beside the limit";
#else
  const std::vector<std::vector<std::string>> generated = {
      {"--seed", "5", "40", "300"},
      {"--seed", "5", "--drive", "--lower", "40", "300"},
  };
  TempBoard board;
  for (const std::vector<std::string>& options : generated) {
    std::string name = "generated-" + std::to_string(&options - generated.data());
    make_generated_board(board / name, options);
    for (bool outfile_there : {false, true}) {
      for (rlim_t limit = 6; limit <= 24; limit += limit < 20 ? 1 : 4) {
        SCOPED_TRACE(name + (outfile_there ? ", an outfile there before" : "") + ", " +
                     std::to_string(limit) + " descriptors");
        auto lay_out_outfile = [&] {
          fs::remove(board / name / "OUT.TXT");
          if (outfile_there) board.write(name + "/OUT.TXT", "an old listing");
        };
        lay_out_outfile();
        RunResult plain =
            run_plain_walk_with_limit(board / name, {"OUT.TXT", "100"}, RLIMIT_NOFILE, limit);
        lay_out_outfile();
        RunResult ahead =
            run_binary_with_limit(board / name, {"OUT.TXT", "100"}, RLIMIT_NOFILE, limit);
        EXPECT_EQ(ahead.status, plain.status);
        EXPECT_EQ(ahead.message, plain.message);
        EXPECT_TRUE(ahead.listing == plain.listing) << "the listings differ";
        if (limit == 24) {
          EXPECT_EQ(plain.status, 0) << plain.message;
        }
      }
    }
  }
#endif
}

// The look-ups ahead need no address space that a run without them would
// not: under every limit at which the plain walk lists a board, a run
// with the default pool lists it too, byte for byte. Its workers' stacks
// and their first allocations take the last MiB of such a limit: where an
// allocation fails, the workers end and give their memory back. Boards of
// many areas (each area directory scanned for missed names) and of one
// large area spelled in lower case on disk, with and without an outfile
// there before (which has the run check every list path first).
TEST(LookAhead, LittleAddressSpaceListsWhereThePlainWalkLists) {
#ifdef DORVANEX_SANITIZER_RESERVES_MEMORY
  GTEST_SKIP() << "the sanitizer needs more address space than any limit leaves";
#else
  const std::vector<std::vector<std::string>> generated = {
      {"--seed", "7", "60", "300"},
      {"--seed", "7", "--lower", "1", "20000"},
  };
  TempBoard board;
  for (const std::vector<std::string>& options : generated) {
    std::string name = "generated-" + std::to_string(&options - generated.data());
    make_generated_board(board / name, options);
    for (bool outfile_there : {false, true}) {
      // From the least limit at which the plain walk lists, through a few
      // MiB more than the workers take.
      rlim_t first_listed = 0;
      for (rlim_t kib = 5120; kib <= 20480 && (!first_listed || kib <= first_listed + 3072);
           kib += 256) {
        SCOPED_TRACE(name + (outfile_there ? ", an outfile there before" : "") + ", " +
                     std::to_string(kib) + " KiB of address space");
        auto lay_out_outfile = [&] {
          fs::remove(board / name / "OUT.TXT");
          if (outfile_there) board.write(name + "/OUT.TXT", "an old listing");
        };
        lay_out_outfile();
        RunResult plain =
            run_plain_walk_with_limit(board / name, {"OUT.TXT", "100"}, RLIMIT_AS, kib * 1024);
        if (plain.status != 0) continue;
        if (!first_listed) first_listed = kib;
        lay_out_outfile();
        RunResult ahead =
            run_binary_with_limit(board / name, {"OUT.TXT", "100"}, RLIMIT_AS, kib * 1024);
        EXPECT_EQ(ahead.status, 0) << ahead.message;
        EXPECT_TRUE(ahead.listing == plain.listing) << "the listings differ";
      }
      EXPECT_NE(first_listed, 0u) << name << ": the plain walk lists under no limit tried";
    }
  }
#endif
}

// Nothing of size is kept on the main thread's stack: with a stack of a
// few KiB more than a program that does nothing needs, a run lists the
// board whole, the overwrite check included.
TEST(LookAhead, SmallStack) {
#ifdef DORVANEX_SANITIZER_RESERVES_MEMORY
  GTEST_SKIP() << "the sanitizer's frames are many times larger";
#else
  TempBoard board;
  make_generated_board(board / "generated", {"--seed", "6", "--drive", "70", "300"});
  RunResult whole = run_binary(board / "generated", {"OUT.TXT", "100"});
  ASSERT_EQ(whole.status, 0) << whole.message;
  for (rlim_t kib : {24, 32, 64}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB of stack");
    board.write("generated/OUT.TXT", "an old listing");
    RunResult small =
        run_binary_with_limit(board / "generated", {"OUT.TXT", "100"}, RLIMIT_STACK, kib * 1024);
    EXPECT_EQ(small.status, 0) << small.message;
    EXPECT_TRUE(small.listing == whole.listing) << "the listings differ";
  }
#endif
}

// A file removed while its name may be in the middle of being looked up is
// listed whole, found or offline, and counted only when found.
TEST(LookAhead, FileRemovedDuringTheRunIsFoundOrOffline) {
  for (unsigned threads : kThreadCounts) {
    TempBoard board;
    board.board("B", {{"Area", "A", 0}});
    std::vector<boardgen::Entry> entries;
    for (int i = 0; i < 600; ++i) {
      std::string name = "F" + std::to_string(i) + ".ZIP";
      entries.push_back(entry(name, "word"));
      board.sized_file("A/" + name, 1000 + i);
    }
    board.list("A", entries);
    RunResult before = run_with_threads(board.root(), 0);

    HookedDisk disk(threads);
    disk.after_starting = [&](const host::LookUpBlock& block) {
      if (block.count > 0 && block.names[0] == "F256.ZIP") fs::remove(board / "A/F300.ZIP");
    };
    RunResult during = run_in(board.root(), {"OUT.TXT", "100"}, &disk);
    RunResult after = run_with_threads(board.root(), 0);
    EXPECT_EQ(during.status, 0);
    EXPECT_TRUE(during.listing == before.listing || during.listing == after.listing)
        << "with " << threads << " threads the file was listed neither found nor offline";
  }
}

}  // namespace
