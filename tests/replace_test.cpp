// The listing replaces its outfile whole: it is written to a new file
// beside the outfile and renamed over it at the end, so that readers, and
// runs ended by a signal, never leave a listing cut short under its name.
// Real binary, real signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "test_board.h"

using namespace testing_support;
using boardgen::entry;

namespace {

const char* const kNewFileSuffix = ".dorvanex-tmp";

// One area of 60,000 offline entries with descriptions of several lines:
// a listing of about 30 MB, long enough in the writing to be caught at it.
void long_listing_board(const TempBoard& board) {
  std::string description;
  for (int i = 0; i < 40; ++i) description += "several words ";
  std::vector<boardgen::Entry> entries;
  for (int i = 0; i < 60000; ++i) entries.push_back(entry("F" + std::to_string(i), description));
  board.board("B", {{"Area", "A", 0}});
  board.list("A", entries);
}

off_t size_of(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool exists_or_is_link(const fs::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A file that only this object's process holds the program's standard
// output in.
struct Output {
  std::FILE* file = std::tmpfile();
  ~Output() { std::fclose(file); }
  int fd() const { return fileno(file); }
  std::string text() const {
    std::string all;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
      all.append(buffer, got);
    }
    return all;
  }
};

// Waits until the run has written some of its new file, without ending.
bool caught_writing(pid_t pid, const fs::path& new_file) {
  for (int tries = 0; tries < 100000; ++tries) {
    if (size_of(new_file) >= 64 * 1024) return true;
    if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
    std::this_thread::yield();
  }
  return false;
}

TEST(ReplaceListing, EndingSignalsLeaveTheOldListingAndNoNewFile) {
  TempBoard board;
  long_listing_board(board);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    const std::string old_listing = "an old listing, complete\r\n";
    board.write("OUT.TXT", old_listing);
    Output output;
    pid_t pid = start_binary(board.root(), {"OUT.TXT", "0"}, output.fd());
    ASSERT_TRUE(caught_writing(pid, board / ("OUT.TXT" + std::string(kNewFileSuffix))))
        << "the run ended before it could be interrupted";
    kill(pid, signal_number);
    EXPECT_EQ(wait_binary(pid), 128 + signal_number);
    EXPECT_EQ(read_file(board / "OUT.TXT"), old_listing);
    EXPECT_FALSE(exists_or_is_link(board / ("OUT.TXT" + std::string(kNewFileSuffix))));
    EXPECT_EQ(output.text(), "");
  }
}

// Whenever a reader opens the outfile, it reads a whole listing: the one
// before the run or the run's own, never a part of either.
TEST(ReplaceListing, ReadersAlwaysSeeAWholeListing) {
  TempBoard board;
  long_listing_board(board);
  RunResult fresh = run_binary(board.root(), {"NEW.TXT", "0"});
  ASSERT_EQ(fresh.status, 0);
  const std::string old_listing = "an old listing\r\n";
  board.write("OUT.TXT", old_listing);

  Output output;
  pid_t pid = start_binary(board.root(), {"OUT.TXT", "0"}, output.fd());
  int reads = 0, old_reads = 0;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    std::string seen = read_file(board / "OUT.TXT");
    ++reads;
    if (seen == old_listing) {
      ++old_reads;
    } else {
      ASSERT_TRUE(seen == fresh.listing) << "a reader saw " << seen.size() << " bytes";
    }
  }
  EXPECT_GT(old_reads, 0) << "the run ended before the first read";
  EXPECT_EQ(read_file(board / "OUT.TXT"), fresh.listing);
  EXPECT_EQ(output.text(), "");
  RecordProperty("reads", reads);
}

// A run that fails part-way leaves the listing it was to replace byte for
// byte, and no new file; where there was no listing before, what it wrote
// stands under the outfile's name, as a run that wrote in place would.
TEST(ReplaceListing, FailedRunLeavesTheOldListingOrWhatItWrote) {
  TempBoard board;
  board.board("B", {{"One", "A1", 0}, {"Two", "A2", 0}, {"Three", "A3", 0}});
  board.list("A1", {entry("X.ZIP", "x")});
  board.list("A2", {});
  board.write("OUT.TXT", "an old listing");
  RunResult result = run_binary(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nA3\\KESTRANO.BBS not found!\n");
  EXPECT_EQ(result.listing, "an old listing");
  EXPECT_FALSE(exists_or_is_link(board / ("OUT.TXT" + std::string(kNewFileSuffix))));

  result = run_binary(board.root(), {"NEW.TXT", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(board / "NEW.TXT"),
            crlf(header("B") + banner("One") + "X.ZIP        01-01-80 <OFFLINE>  x\n" +
                 summary(0, 0) + banner("Two") + summary(0, 0)));
  EXPECT_FALSE(exists_or_is_link(board / ("NEW.TXT" + std::string(kNewFileSuffix))));
}

TEST(ReplaceListing, OutfileKeepsWhatItIs) {
  TempBoard board;
  board.board("B", {});
  const std::string listing = crlf(header("B") + closing_text(0, 0));
  struct Case {
    const char* what;
    const char* output;
    std::function<void()> make;
    std::function<void()> check;
  };
  struct stat before {};
  const Case cases[] = {
      {"permission bits 0640", "OUT.TXT",
       [&] {
         board.write("OUT.TXT", "old");
         chmod((board / "OUT.TXT").c_str(), 0640);
       },
       [&] {
         struct stat st;
         ASSERT_EQ(stat((board / "OUT.TXT").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
       }},
      {"a symbolic link", "LINK.TXT",
       [&] {
         board.write("TARGET.TXT", "old");
         fs::create_symlink("TARGET.TXT", board / "LINK.TXT");
       },
       [&] {
         EXPECT_TRUE(fs::is_symlink(board / "LINK.TXT"));
         EXPECT_EQ(read_file(board / "TARGET.TXT"), listing);
       }},
      {"a dangling symbolic link", "LINK.TXT",
       [&] { fs::create_symlink("TARGET.TXT", board / "LINK.TXT"); },
       [&] {
         EXPECT_TRUE(fs::is_symlink(board / "LINK.TXT"));
         EXPECT_EQ(read_file(board / "TARGET.TXT"), listing);
       }},
      {"a second hard link", "OUT.TXT",
       [&] {
         board.write("OUT.TXT", "old");
         fs::create_hard_link(board / "OUT.TXT", board / "SECOND.TXT");
         stat((board / "OUT.TXT").c_str(), &before);
       },
       [&] {
         struct stat st;
         ASSERT_EQ(stat((board / "SECOND.TXT").c_str(), &st), 0);
         EXPECT_EQ(st.st_ino, before.st_ino);
         EXPECT_EQ(read_file(board / "SECOND.TXT"), listing);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"OUT.TXT", "LINK.TXT", "TARGET.TXT", "SECOND.TXT"}) {
      fs::remove(board / name);
    }
    c.make();
    RunResult result = run_binary(board.root(), {c.output, "0"});
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(result.listing, listing);
    c.check();
    for (const auto& file : fs::directory_iterator(board.root())) {
      EXPECT_EQ(file.path().string().find(kNewFileSuffix), std::string::npos) << file.path();
    }
  }
}

// The new file of a run that was killed is removed by the next run; the
// new file of a run still writing (it holds a lock on it) is left alone,
// and the second run stops before it writes anything.
TEST(ReplaceListing, LeftoversAndRunsStillWriting) {
  TempBoard board;
  board.board("B", {});
  const fs::path new_file = board / ("OUT.TXT" + std::string(kNewFileSuffix));
  board.write("OUT.TXT", "old");
  board.write(new_file.filename().string(), "left by a killed run");
  RunResult result = run_binary(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_EQ(result.listing, crlf(header("B") + closing_text(0, 0)));
  EXPECT_FALSE(exists_or_is_link(new_file));

  board.write(new_file.filename().string(), "being written");
  int held = open(new_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  board.write("OUT.TXT", "old");
  result = run_binary(board.root(), {"OUT.TXT", "0"});
  close(held);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nUnable to creat OUT.TXT\n\n");
  EXPECT_EQ(result.listing, "old");
  EXPECT_EQ(read_file(new_file), "being written");
}

// A listing whose reader goes away: the write fails, and the run says so,
// instead of being ended by SIGPIPE.
TEST(ReplaceListing, ReaderThatGoesAwayFailsTheWrite) {
  TempBoard board;
  long_listing_board(board);
  ASSERT_EQ(mkfifo((board / "OUT.FIFO").c_str(), 0644), 0);
  int reader = open((board / "OUT.FIFO").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Output output;
  pid_t pid = start_binary(board.root(), {"OUT.FIFO", "0"}, output.fd());
  fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
  char buffer[1000];
  std::size_t taken = 0;
  while (taken < sizeof buffer) {
    // Until the run opens the FIFO, a read would find no writer and end.
    struct pollfd ready = {reader, POLLIN, 0};
    if (poll(&ready, 1, 30000) != 1) break;
    ssize_t got = read(reader, buffer + taken, sizeof buffer - taken);
    if (got <= 0) break;
    taken += static_cast<std::size_t>(got);
  }
  close(reader);
  EXPECT_EQ(taken, sizeof buffer);
  EXPECT_EQ(wait_binary(pid), 1);
  EXPECT_EQ(output.text(), "\nUnable to write OUT.FIFO\n\n");
}

}  // namespace
