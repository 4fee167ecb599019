// Replacing the listing loses nothing that writing it in place kept: a
// disk with room for one listing, mounts, runs of other users, killed
// runs, file systems without locks, and failed runs. Real binary; where
// the kernel cannot be made to fail on demand, a preloaded library
// (faults/inject_faults.c) fails the call. Tests that mount file systems or
// act as another user need root, and are skipped without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "host/posix/listing_file.h"
#include "test_board.h"

using namespace testing_support;
using boardgen::entry;

namespace {

const char* const kNewFileSuffix = ".dorvanex-tmp";
constexpr uid_t kOtherUser = 54321;

bool exists_or_is_link(const fs::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

// One area of `entries` offline entries with descriptions of several
// lines: about 500 bytes of listing an entry.
void long_listing_board(const TempBoard& board, int entries) {
  std::string description;
  for (int i = 0; i < 40; ++i) description += "several words ";
  std::vector<boardgen::Entry> list;
  for (int i = 0; i < entries; ++i) list.push_back(entry("F" + std::to_string(i), description));
  board.board("B", {{"Area", "A", 0}});
  board.list("A", list);
}

// A child running the real binary, its standard output in a file of its own.
struct Child {
  pid_t pid = -1;
  std::FILE* output = std::tmpfile();
  ~Child() { std::fclose(output); }
  std::string message() const {
    std::string all;
    std::rewind(output);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, output)) > 0;) {
      all.append(buffer, got);
    }
    return all;
  }
};

// How a child is started, beyond its arguments.
struct Start {
  std::vector<std::string> environment;  // added to the test's own
  uid_t as_user = 0;                     // the user (and group) it runs as, when set
  rlim_t descriptors = 0;                // its limit of open files, when set
  rlim_t processes = 0;                  // its user's limit of processes and threads, when set
  bool plain_walk = false;  // no look-ups ahead, no writes in the background (with_threads 0)
};

// Starts the binary from `home`, with nothing open but the standard
// streams, as a shell would start it.
void start(Child& run, const fs::path& home, const std::vector<std::string>& args,
           const Start& how) {
  run.pid = fork();
  if (run.pid == 0) {
    if (chdir(home.c_str()) != 0) _exit(127);
    dup2(fileno(run.output), STDOUT_FILENO);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    for (const std::string& setting : how.environment) {
      putenv(const_cast<char*>(setting.c_str()));
    }
    if (how.as_user != 0 && (setgid(how.as_user) != 0 || setuid(how.as_user) != 0)) _exit(126);
    struct rlimit limit {
      how.descriptors, how.descriptors
    };
    if (how.descriptors != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    struct rlimit processes {
      how.processes, how.processes
    };
    if (how.processes != 0 && setrlimit(RLIMIT_NPROC, &processes) != 0) _exit(126);
    const char* binary = how.plain_walk ? WITH_THREADS_BINARY : DORVANEX_BINARY;
    std::vector<char*> argv{const_cast<char*>(binary)};
    if (how.plain_walk) argv.push_back(const_cast<char*>("0"));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(binary, argv.data());
    _exit(127);
  }
}

void start(Child& run, const fs::path& home, const std::vector<std::string>& args,
           const std::vector<std::string>& environment = {}, uid_t as_user = 0) {
  start(run, home, args, Start{environment, as_user});
}

int wait_for(Child& run) {
  int status = 0;
  if (waitpid(run.pid, &status, 0) != run.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Outcome {
  int status;
  std::string message;
};

Outcome run_to_end(const fs::path& home, const std::vector<std::string>& args, const Start& how) {
  Child run;
  start(run, home, args, how);
  int status = wait_for(run);
  return {status, run.message()};
}

Outcome run_to_end(const fs::path& home, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {}, uid_t as_user = 0) {
  return run_to_end(home, args, Start{environment, as_user});
}

// Waits until `file` holds at least `bytes`, or the run ended.
bool grows_to(const Child& run, const fs::path& file, off_t bytes) {
  for (int tries = 0; tries < 2000000; ++tries) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && st.st_size >= bytes) return true;
    if (waitpid(run.pid, nullptr, WNOHANG) != 0) return false;
    std::this_thread::yield();
  }
  return false;
}

std::string preload() {
  return std::string("LD_PRELOAD=") + INJECT_FAULTS_LIBRARY;
}

// Waits until the child stops itself at the gate the preloaded library
// set (INJECT_STOP_AT_...), or ends: true when it stopped; else `ended` is
// its exit status, or 128 plus the signal that ended it.
bool waits_at_gate(Child& run, int& ended) {
  int status = 0;
  if (waitpid(run.pid, &status, WUNTRACED) != run.pid) {
    ended = -1;
    return false;
  }
  if (WIFSTOPPED(status)) return true;
  ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

// Signals a child stopped at its gate, then lets it go on to take the
// signal there.
void signal_at_gate(const Child& run, int signal_number) {
  kill(run.pid, signal_number);
  kill(run.pid, SIGCONT);
}

// The sanitizers' own wrappers of the same calls come first, so the
// preloaded ones are never reached in their builds.
#if defined(DORVANEX_SANITIZER_RESERVES_MEMORY)
#define SKIP_WITHOUT_INJECTION() GTEST_SKIP() << "the sanitizer's wrappers hide the injected faults"
#else
#define SKIP_WITHOUT_INJECTION() (void)0
#endif

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root"

// A file system of `bytes` mounted at `at` for as long as the object lives.
struct Mounted {
  fs::path at;
  bool mounted = false;
  Mounted(const fs::path& where, const char* type, const std::string& options,
          const char* source = "none", unsigned long flags = 0)
      : at(where) {
    if (!fs::exists(at)) fs::create_directory(at);
    mounted =
        mount(source, at.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) == 0;
  }
  ~Mounted() {
    if (mounted) umount2(at.c_str(), MNT_DETACH);
  }
};

// --- Room for one listing ---------------------------------------------

// A disk with room for the old listing and half of another: the new file
// cannot be written beside the old one, and the run, complete, writes the
// listing in place, as it did before listings were replaced whole.
TEST(ListingSafety, RoomForOneListingListsWhole) {
  SKIP_UNLESS_ROOT();
  TempBoard board;
  long_listing_board(board, 5000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  Mounted disk(board / "DISK", "tmpfs", "size=" + std::to_string(complete.size() * 3 / 2));
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  board.write("DISK/OUT.TXT", complete.substr(0, complete.size() - 10) + "old end\r\n");

  Outcome outcome = run_to_end(board.root(), {"DISK/OUT.TXT", "0"});
  EXPECT_EQ(outcome.status, 0) << outcome.message;
  EXPECT_EQ(outcome.message, "");
  EXPECT_TRUE(read_file(board / "DISK/OUT.TXT") == complete);
  EXPECT_FALSE(exists_or_is_link(board / ("DISK/OUT.TXT" + std::string(kNewFileSuffix))));
}

// A listing bind-mounted onto the outfile, from the same file system: no
// file can be renamed over it, but it can be written.
TEST(ListingSafety, BindMountedOutfileGetsTheListing) {
  SKIP_UNLESS_ROOT();
  TempBoard board;
  long_listing_board(board, 100);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  board.write("PUBLIC.TXT", "an old listing");
  board.write("OUT.TXT", "");
  Mounted bound(board / "OUT.TXT", nullptr, "", (board / "PUBLIC.TXT").c_str(), MS_BIND);
  if (!bound.mounted) GTEST_SKIP() << "no bind mount can be made here";

  Outcome outcome = run_to_end(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(outcome.status, 0) << outcome.message;
  EXPECT_EQ(read_file(board / "OUT.TXT"), read_file(board / "FULL.TXT"));
  EXPECT_FALSE(exists_or_is_link(board / ("OUT.TXT" + std::string(kNewFileSuffix))));
}

// Fills the file system of `directory` with a file of zeros, until it has
// no room left.
void fill(const fs::path& directory) {
  int fd = open((directory / "FILLER").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  static const char zeros[64 * 1024] = {};
  while (fd >= 0 && write(fd, zeros, sizeof zeros) > 0) {
  }
  close(fd);
}

// A listing that finds no room beside the old one is never written over
// it on a guess: the run goes on to the end, and writes the listing in
// place only once it is complete and known to fit. Where it does not fit,
// or the run fails first, the old listing stays byte for byte.
TEST(ListingSafety, NoRoomBesideTheOldListing) {
  SKIP_UNLESS_ROOT();
  TempBoard board;
  long_listing_board(board, 5000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  struct Case {
    const char* what;
    std::size_t disk;      // the file system's size
    std::size_t old_size;  // of the old listing
    bool full;             // filled by another file before the run
    bool area_missing;     // a second area whose list file is missing
    std::vector<std::string> environment;
    int status;
  };
  const std::size_t whole = complete.size();
  const Case cases[] = {
      {"a full disk, an old listing of 11 bytes", 1 << 20, 11, true, false, {}, 1},
      {"a full disk, an old listing of 200,000 bytes", 1 << 20, 200000, true, false, {}, 1},
      {"room for one and a half, a list file missing", whole * 3 / 2, whole, false, true, {}, 1},
      {"room in place but not beside, nothing set aside",
       whole * 3 / 2,
       whole,
       false,
       false,
       {preload(), "INJECT_FALLOCATE=EOPNOTSUPP"},
       0},
      {"room in place but not beside, an old listing of 32 KiB",
       whole + 8 * 1024,
       32 * 1024,
       false,
       false,
       {},
       0},
      {"room for one and a half, an old listing as large",
       whole * 3 / 2,
       whole,
       false,
       false,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.environment.empty()) SKIP_WITHOUT_INJECTION();
    if (c.area_missing) {
      board.board("B", {{"Area", "A", 0}, {"Gone", "GONE", 0}});
    } else {
      board.board("B", {{"Area", "A", 0}});
    }
    Mounted disk(board / "DISK", "tmpfs", "size=" + std::to_string(c.disk));
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
    const std::string old_listing = std::string(c.old_size - 2, 'o') + "\r\n";
    board.write("DISK/OUT.TXT", old_listing);
    if (c.full) fill(board / "DISK");
    Outcome outcome = run_to_end(board.root(), {"DISK/OUT.TXT", "0"}, c.environment);
    EXPECT_EQ(outcome.status, c.status) << outcome.message;
    std::string left = read_file(board / "DISK/OUT.TXT");
    if (c.status == 0) {
      EXPECT_TRUE(left == complete) << left.size() << " bytes";
    } else {
      EXPECT_EQ(outcome.message, c.area_missing ? "\nGONE\\KESTRANO.BBS not found!\n"
                                                : "\nUnable to write DISK/OUT.TXT\n\n");
      EXPECT_TRUE(left == old_listing) << left.size() << " bytes";
    }
    EXPECT_FALSE(exists_or_is_link(board / ("DISK/OUT.TXT" + std::string(kNewFileSuffix))));
  }
}

// Killed at any moment of a run that finds no room beside the old listing,
// the run leaves the old listing byte for byte, but while the complete
// listing is being written over it at the very end: then the outfile is
// the new listing up to where the kill came, the old one after it. The
// next run lists whole and leaves nothing beside.
TEST(ListingSafety, KilledAtAnyMomentOfARunWithNoRoomBeside) {
  SKIP_UNLESS_ROOT();
  SKIP_WITHOUT_INJECTION();
  TempBoard board;
  long_listing_board(board, 5000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  const std::string old_listing(complete.size(), 'o');
  const fs::path outfile = board / "DISK/OUT.TXT";
  int written_over = 0;
  for (int after_ms : {2, 10, 30, 60, 100, 150, 200, 300, 400, 600}) {
    SCOPED_TRACE("killed after " + std::to_string(after_ms) + " ms");
    Mounted disk(board / "DISK", "tmpfs", "size=" + std::to_string(complete.size() * 3 / 2));
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
    board.write("DISK/OUT.TXT", old_listing);
    Child run;
    start(run, board.root(), {"DISK/OUT.TXT", "0"}, {preload(), "INJECT_WRITE_DELAY_US=3000"});
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    kill(run.pid, SIGKILL);
    wait_for(run);
    std::string left = read_file(outfile);
    std::size_t cut = 0;
    while (cut < left.size() && cut < complete.size() && left[cut] == complete[cut]) ++cut;
    if (cut > 0) ++written_over;
    EXPECT_TRUE(left.size() == old_listing.size() &&
                left.compare(cut, std::string::npos, old_listing, cut) == 0)
        << "the outfile holds " << left.size() << " bytes, " << cut << " of the new listing";
    Outcome next = run_to_end(board.root(), {"DISK/OUT.TXT", "0"});
    EXPECT_EQ(next.status, 0) << next.message;
    EXPECT_TRUE(read_file(outfile) == complete);
    EXPECT_FALSE(exists_or_is_link(board / ("DISK/OUT.TXT" + std::string(kNewFileSuffix))));
  }
  RecordProperty("written_over", written_over);
}

// A listing that cannot take the outfile's name (the rename refused) is
// copied over the outfile only once the room for it is set aside, and the
// new file goes only once the outfile holds it whole: where the copy
// fails part-way, the new file stays, the one whole copy of the listing.
TEST(ListingSafety, CopyThatCannotFinishKeepsTheNewFile) {
  SKIP_WITHOUT_INJECTION();
  TempBoard board;
  long_listing_board(board, 3000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  const fs::path new_file = board / ("OUT.TXT" + std::string(kNewFileSuffix));
  board.write("OUT.TXT", "old");
  // Every byte of the new file goes through, and four pieces of the copy.
  std::string after = std::to_string(complete.size() + 4 * 64 * 1024);
  Outcome outcome =
      run_to_end(board.root(), {"OUT.TXT", "0"},
                 {preload(), "INJECT_RENAME=EXDEV", "INJECT_WRITE_EIO_AFTER=" + after});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.message, "\nUnable to write OUT.TXT\n\n");
  EXPECT_TRUE(read_file(new_file) == complete);

  outcome = run_to_end(board.root(), {"OUT.TXT", "0"}, {preload(), "INJECT_RENAME=EXDEV"});
  EXPECT_EQ(outcome.status, 0) << outcome.message;
  EXPECT_TRUE(read_file(board / "OUT.TXT") == complete);
  EXPECT_FALSE(exists_or_is_link(new_file));
}

// Once the outfile is being written over at the end of a run, an ending
// signal waits until the listing is whole, then ends the run.
TEST(ListingSafety, SignalWhileTheOutfileIsWrittenOverWaits) {
  SKIP_UNLESS_ROOT();
  SKIP_WITHOUT_INJECTION();
  TempBoard board;
  long_listing_board(board, 5000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  Mounted disk(board / "DISK", "tmpfs", "size=" + std::to_string(complete.size() * 3 / 2));
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  const std::string old_listing(complete.size(), 'o');
  board.write("DISK/OUT.TXT", old_listing);
  Child run;
  start(run, board.root(), {"DISK/OUT.TXT", "0"}, {preload(), "INJECT_WRITE_DELAY_US=2000"});
  bool written_over = false;
  for (int tries = 0; tries < 200000 && !written_over; ++tries) {
    std::string head = read_file(board / "DISK/OUT.TXT").substr(0, 2);
    written_over = head == "\r\n";
    if (waitpid(run.pid, nullptr, WNOHANG) != 0) break;
    if (!written_over) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(written_over) << "the run ended before it wrote over the outfile";
  kill(run.pid, SIGTERM);
  EXPECT_EQ(wait_for(run), 128 + SIGTERM);
  EXPECT_TRUE(read_file(board / "DISK/OUT.TXT") == complete);
  EXPECT_FALSE(exists_or_is_link(board / ("DISK/OUT.TXT" + std::string(kNewFileSuffix))));
}

// The handler of the ending signals restarts the calls it cuts into:
// while the signals are held it returns, and a look-up or a directory
// read of the second walk then goes on rather than failing with EINTR.
TEST(ListingSafety, EndingSignalsRestartTheCallsTheyCut) {
  TempBoard board;
  host::posix::CreatedListing created =
      host::posix::create_listing_file((board.root() / "NEW.TXT").string(), {});
  ASSERT_TRUE(created.file);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    struct sigaction action;
    ASSERT_EQ(sigaction(signal_number, nullptr, &action), 0);
    if (action.sa_handler == SIG_IGN) continue;  // ignored from the start, and left so
    EXPECT_NE(action.sa_handler, SIG_DFL);
    EXPECT_TRUE(action.sa_flags & SA_RESTART);
  }
  created.file->close(host::RunEnd::made_a_board_file, {});
  EXPECT_FALSE(exists_or_is_link(board.root() / "NEW.TXT"));
}

// --- One lock however the listing is written ----------------------------

// The new file beside `outfile`, once it appears: for a name too long to
// take the suffix, a shorter one of the directory's.
fs::path new_file_beside(const Child& run, const fs::path& outfile) {
  for (int tries = 0; tries < 2000000; ++tries) {
    for (const auto& file : fs::directory_iterator(outfile.parent_path())) {
      std::string name = file.path().filename();
      if (name.size() > std::strlen(kNewFileSuffix) &&
          name.compare(name.size() - std::strlen(kNewFileSuffix), std::string::npos,
                       kNewFileSuffix) == 0) {
        return file.path();
      }
    }
    if (waitpid(run.pid, nullptr, WNOHANG) != 0) break;
    std::this_thread::yield();
  }
  return outfile;
}

// A second run on an outfile that one run is writing stops at once with
// "Unable to creat", and the first finishes its listing: for an outfile
// written in place (other hard links) as for one written beside, also
// under a name too long for the new file's suffix.
TEST(ListingSafety, SecondRunWhileOneWritesIsRefused) {
  TempBoard board;
  long_listing_board(board, 20000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  const std::string long_name = std::string(250, 'L');
  struct Case {
    const char* what;
    std::string outfile;
    std::string written;  // the file that grows while the first run writes
    std::function<void()> make;
  };
  const Case cases[] = {
      {"beside the outfile", "OUT.TXT", "OUT.TXT" + std::string(kNewFileSuffix),
       [&] { board.write("OUT.TXT", "old"); }},
      {"in place, a second hard link", "OUT.TXT", "OUT.TXT",
       [&] {
         board.write("OUT.TXT", "old");
         fs::create_hard_link(board / "OUT.TXT", board / "LINK.TXT");
       }},
      {"beside, a name too long for the suffix", long_name, "",
       [&] { board.write(long_name, "old"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : {std::string("OUT.TXT"), std::string("LINK.TXT"), long_name}) {
      fs::remove(board / name);
    }
    c.make();
    Child first;
    start(first, board.root(), {c.outfile, "0"});
    fs::path written =
        c.written.empty() ? new_file_beside(first, board / c.outfile) : board / c.written;
    if (c.written.empty()) {
      ASSERT_NE(written, board / c.outfile) << "no new file was seen";
    }
    ASSERT_TRUE(grows_to(first, written, 64 * 1024)) << "the first run ended first";
    kill(first.pid, SIGSTOP);
    Outcome second = run_to_end(board.root(), {c.outfile, "0"});
    kill(first.pid, SIGCONT);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.message, "\nUnable to creat " + c.outfile + "\n\n");
    EXPECT_EQ(wait_for(first), 0) << first.message();
    EXPECT_TRUE(read_file(board / c.outfile) == complete);
  }
}

// Another user who may write the outfile, but not replace it as its owner
// would, writes it in place: while the owner's run writes beside it, that
// run is refused too.
TEST(ListingSafety, AnotherUsersRunWhileOneWritesBesideIsRefused) {
  SKIP_UNLESS_ROOT();
  TempBoard board;
  long_listing_board(board, 20000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  chmod(board.root().c_str(), 0755);
  board.write("OUT.TXT", "old");
  chmod((board / "OUT.TXT").c_str(), 0666);
  Child first;
  start(first, board.root(), {"OUT.TXT", "0"});
  ASSERT_TRUE(grows_to(first, board / ("OUT.TXT" + std::string(kNewFileSuffix)), 64 * 1024));
  kill(first.pid, SIGSTOP);
  Outcome second = run_to_end(board.root(), {"OUT.TXT", "0"}, {}, kOtherUser);
  kill(first.pid, SIGCONT);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.message, "\nUnable to creat OUT.TXT\n\n");
  EXPECT_EQ(wait_for(first), 0);
  EXPECT_TRUE(read_file(board / "OUT.TXT") == read_file(board / "FULL.TXT"));
}

// Of two users' runs on one new outfile, one lists and the other stops at
// once: while root's run writes the new file beside the name, another
// user's run, which may not use that file, is refused rather than
// writing the outfile in place.
TEST(ListingSafety, TwoUsersOnOneNewOutfile) {
  SKIP_UNLESS_ROOT();
  TempBoard board;
  long_listing_board(board, 20000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  chmod(board.root().c_str(), 0777);
  Child first;
  start(first, board.root(), {"NEW.TXT", "0"});
  ASSERT_TRUE(grows_to(first, board / ("NEW.TXT" + std::string(kNewFileSuffix)), 64 * 1024));
  kill(first.pid, SIGSTOP);
  Outcome second = run_to_end(board.root(), {"NEW.TXT", "0"}, {}, kOtherUser);
  kill(first.pid, SIGCONT);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.message, "\nUnable to creat NEW.TXT\n\n");
  EXPECT_EQ(wait_for(first), 0) << first.message();
  EXPECT_TRUE(read_file(board / "NEW.TXT") == read_file(board / "FULL.TXT"));
  EXPECT_EQ(stat_of(board / "NEW.TXT").st_uid, 0u);
}

// A new outfile's name that another file takes while the run writes (a
// user's file, another program's listing) is never replaced, on a
// complete run or a failed one: the run stops with "Unable to creat", that
// file keeps its bytes and the run's new file goes. Also where the file
// system cannot rename without replacing, and a second name is made
// instead.
TEST(ListingSafety, NewOutfileNameTakenDuringTheRun) {
  TempBoard board;
  long_listing_board(board, 20000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  const fs::path new_file = board / ("NEW.TXT" + std::string(kNewFileSuffix));
  struct Case {
    const char* what;
    bool board_fails;
    std::vector<std::string> environment;
  };
  std::vector<Case> cases = {{"a complete run", false, {}}, {"a failed run", true, {}}};
#if !defined(DORVANEX_SANITIZER_RESERVES_MEMORY)
  cases.push_back({"a complete run, a second name made instead of the rename",
                   false,
                   {preload(), "INJECT_RENAMEAT2=EINVAL"}});
  cases.push_back({"a failed run, a second name made instead of the rename",
                   true,
                   {preload(), "INJECT_RENAMEAT2=EINVAL"}});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.board_fails) {
      board.board("B", {{"Area", "A", 0}, {"Gone", "GONE", 0}});
    } else {
      board.board("B", {{"Area", "A", 0}});
    }
    fs::remove(board / "NEW.TXT");
    Child run;
    Start how;
    how.environment = c.environment;
    start(run, board.root(), {"NEW.TXT", "0"}, how);
    ASSERT_TRUE(grows_to(run, new_file, 64 * 1024)) << "the run ended first";
    kill(run.pid, SIGSTOP);
    board.write("NEW.TXT", "a file made meanwhile");
    kill(run.pid, SIGCONT);
    EXPECT_EQ(wait_for(run), 1);
    EXPECT_EQ(run.message(), "\nUnable to creat NEW.TXT\n\n");
    EXPECT_TRUE(read_file(board / "NEW.TXT") == "a file made meanwhile")
        << "NEW.TXT holds " << read_file(board / "NEW.TXT").size() << " bytes";
    EXPECT_EQ(stat_of(board / "NEW.TXT").st_nlink, 1u);
    EXPECT_FALSE(exists_or_is_link(new_file));

    // Where the name stays free, the new listing takes it.
    fs::remove(board / "NEW.TXT");
    Outcome free = run_to_end(board.root(), {"NEW.TXT", "0"}, c.environment);
    EXPECT_EQ(free.status, c.board_fails ? 1 : 0) << free.message;
    if (!c.board_fails) {
      EXPECT_TRUE(read_file(board / "NEW.TXT") == complete);
    }
    EXPECT_EQ(stat_of(board / "NEW.TXT").st_nlink, 1u);
    EXPECT_FALSE(exists_or_is_link(new_file));
  }
}

// A run that writes in place checks, once it holds the outfile's lock,
// that the name still leads to the file it locked: outrun by another that
// renamed a listing over the name meanwhile, it stops with "Unable to
// creat" rather than writing into a file no name leads to.
TEST(ListingSafety, InPlaceRunOutrunBeforeItsLockIsRefused) {
  SKIP_WITHOUT_INJECTION();
  TempBoard board;
  long_listing_board(board, 10);
  board.write("OUT.TXT", "old");
  fs::create_hard_link(board / "OUT.TXT", board / "LINK.TXT");
  board.write("OTHER.TXT", "another run's listing");
  Child run;
  start(run, board.root(), {"OUT.TXT", "0"}, {preload(), "INJECT_FLOCK_DELAY_US=300000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fs::rename(board / "OTHER.TXT", board / "OUT.TXT");
  EXPECT_EQ(wait_for(run), 1);
  EXPECT_EQ(run.message(), "\nUnable to creat OUT.TXT\n\n");
  EXPECT_EQ(read_file(board / "OUT.TXT"), "another run's listing");
  EXPECT_EQ(read_file(board / "LINK.TXT"), "old");
}

// A leftover at the new file's name that its user may not open: another
// user's (a killed root run's, mode 0600) no longer blocks the outfile's
// owner, whose run writes in place and leaves it; the user's own, of mode
// 0200 or 0000 (killed just before its rename), is removed.
TEST(ListingSafety, LeftoversThatCannotBeOpened) {
  SKIP_UNLESS_ROOT();
  TempBoard board;
  long_listing_board(board, 100);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  chmod(board.root().c_str(), 0755);
  fs::create_directories(board / "MINE");
  ASSERT_EQ(chown((board / "MINE").c_str(), kOtherUser, kOtherUser), 0);
  const fs::path new_file = board / ("MINE/L.TXT" + std::string(kNewFileSuffix));
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool removed;
  };
  const Case cases[] = {
      {"root's, mode 0600", 0, 0600, false},
      {"the user's own, mode 0200", kOtherUser, 0200, true},
      {"the user's own, mode 0000", kOtherUser, 0000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board.write("MINE/L.TXT", "old");
    ASSERT_EQ(chown((board / "MINE/L.TXT").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod((board / "MINE/L.TXT").c_str(), 0600), 0);
    board.write(new_file.lexically_relative(board.root()), "left by a killed run");
    ASSERT_EQ(chown(new_file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(new_file.c_str(), c.mode), 0);
    Outcome outcome = run_to_end(board.root(), {"MINE/L.TXT", "0"}, {}, kOtherUser);
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_TRUE(read_file(board / "MINE/L.TXT") == complete);
    EXPECT_EQ(exists_or_is_link(new_file), !c.removed);
    fs::remove(new_file);
  }
}

// The outfile's name: an empty one makes nothing and is refused at once;
// one too long to take the new file's suffix gets a shorter new file
// beside it, so that a failed run keeps the old listing; and no file at
// the new file's name that the run did not make is removed (another
// user's, a second name of CONFIG.BBS): the listing is written in place.
TEST(ListingSafety, NamesOfTheOutfileAndTheNewFile) {
  TempBoard board;
  long_listing_board(board, 100);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  auto names = [&] {
    std::vector<std::string> all;
    for (const auto& file : fs::directory_iterator(board.root())) {
      all.push_back(file.path().filename());
    }
    std::sort(all.begin(), all.end());
    return all;
  };

  std::vector<std::string> before = names();
  board.board("B", {{"Area", "A", 0}, {"Gone", "GONE", 0}});
  Outcome empty = run_to_end(board.root(), {"", "0"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.message, "\nUnable to creat \n\n");
  EXPECT_EQ(names(), before);

  for (std::size_t length : {242, 243, 250, 255}) {
    SCOPED_TRACE("a name of " + std::to_string(length) + " bytes");
    const std::string name(length, 'L');
    board.write(name, "old");
    board.board("B", {{"Area", "A", 0}, {"Gone", "GONE", 0}});
    Outcome failed = run_to_end(board.root(), {name, "0"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(read_file(board / name), "old");
    board.board("B", {{"Area", "A", 0}});
    Outcome listed = run_to_end(board.root(), {name, "0"});
    EXPECT_EQ(listed.status, 0) << listed.message;
    EXPECT_TRUE(read_file(board / name) == complete);
    fs::remove(board / name);
    for (const std::string& left : names()) {
      EXPECT_EQ(left.find(kNewFileSuffix), std::string::npos) << left;
    }
  }

  const fs::path new_file = board / ("OUT.TXT" + std::string(kNewFileSuffix));
  const std::string config = read_file(board / "CONFIG.BBS");
  fs::create_hard_link(board / "CONFIG.BBS", new_file);
  board.write("OUT.TXT", "old");
  Outcome linked = run_to_end(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(linked.status, 0) << linked.message;
  EXPECT_TRUE(read_file(board / "OUT.TXT") == complete);
  EXPECT_EQ(read_file(new_file), config);
  EXPECT_EQ(read_file(board / "CONFIG.BBS"), config);
  fs::remove(new_file);

  if (geteuid() != 0) return;
  board.write(new_file.filename().string(), "another user's own file");
  ASSERT_EQ(chown(new_file.c_str(), kOtherUser, kOtherUser), 0);
  Outcome others = run_to_end(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(others.status, 0) << others.message;
  EXPECT_TRUE(read_file(board / "OUT.TXT") == complete);
  EXPECT_EQ(read_file(new_file), "another user's own file");
}

// What a replacement keeps: a close that fails once the listing has its
// name fails nothing; the old listing's extended attributes go over to the
// new one, and where one cannot be set the listing is written in place,
// as another owner's would be, keeping them.
TEST(ListingSafety, WhatTheReplacementKeeps) {
  SKIP_WITHOUT_INJECTION();
  TempBoard board;
  long_listing_board(board, 100);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  board.write("OUT.TXT", "old");
  Outcome closed =
      run_to_end(board.root(), {"OUT.TXT", "0"}, {preload(), "INJECT_CLOSE_AFTER_RENAME=EIO"});
  EXPECT_EQ(closed.status, 0) << closed.message;
  EXPECT_TRUE(read_file(board / "OUT.TXT") == complete);

  board.write("OUT.TXT", "old");
  if (setxattr((board / "OUT.TXT").c_str(), "user.door", "may read", 8, 0) != 0) {
    GTEST_SKIP() << "no extended attributes here";
  }
  for (bool may_be_set : {true, false}) {
    SCOPED_TRACE(may_be_set ? "carried over" : "cannot be set on the new file");
    board.write("OUT.TXT", "old");
    ASSERT_EQ(setxattr((board / "OUT.TXT").c_str(), "user.door", "may read", 8, 0), 0);
    ino_t before = stat_of(board / "OUT.TXT").st_ino;
    std::vector<std::string> environment;
    if (!may_be_set) environment = {preload(), "INJECT_FSETXATTR=EPERM"};
    Outcome kept = run_to_end(board.root(), {"OUT.TXT", "0"}, environment);
    EXPECT_EQ(kept.status, 0) << kept.message;
    EXPECT_TRUE(read_file(board / "OUT.TXT") == complete);
    char value[16] = {};
    EXPECT_EQ(getxattr((board / "OUT.TXT").c_str(), "user.door", value, sizeof value), 8);
    EXPECT_EQ(std::string(value), "may read");
    // Replaced by the new file where it could take them, else written over.
    EXPECT_EQ(stat_of(board / "OUT.TXT").st_ino != before, may_be_set);
    EXPECT_FALSE(exists_or_is_link(board / ("OUT.TXT" + std::string(kNewFileSuffix))));
  }
}

// In a directory that only takes new names (append-only), the new file
// can be made but neither renamed over the outfile nor removed: the
// listing is copied over the outfile, and the new file is left empty
// rather than the listing's size.
TEST(ListingSafety, NewFileThatCannotBeRemovedIsLeftEmpty) {
  SKIP_UNLESS_ROOT();
  TempBoard board;
  long_listing_board(board, 1000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  fs::create_directories(board / "ONLY_NEW");
  board.write("ONLY_NEW/OUT.TXT", "old");
  int directory = open((board / "ONLY_NEW").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  int flags = 0;
  bool append_only = ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_APPEND_FL, ioctl(directory, FS_IOC_SETFLAGS, &flags) == 0);
  if (!append_only) {
    close(directory);
    GTEST_SKIP() << "no append-only directories here";
  }
  Outcome outcome = run_to_end(board.root(), {"ONLY_NEW/OUT.TXT", "0"});
  flags &= ~FS_APPEND_FL;
  ioctl(directory, FS_IOC_SETFLAGS, &flags);
  close(directory);
  EXPECT_EQ(outcome.status, 0) << outcome.message;
  EXPECT_TRUE(read_file(board / "ONLY_NEW/OUT.TXT") == complete);
  const fs::path new_file = board / ("ONLY_NEW/OUT.TXT" + std::string(kNewFileSuffix));
  ASSERT_TRUE(exists_or_is_link(new_file));
  EXPECT_EQ(stat_of(new_file).st_size, 0);
}

// --- Descriptors ---------------------------------------------------------

// A board needs no more descriptors than a walk that opens one list file
// at a time: 7 (the three standard streams, the listing, FILEAREA.BBS, a
// list file and its area directory), 8 where the area paths have drive
// letters, which are searched from the board's home upwards; whatever its
// number of areas, over an old listing or none, looked up ahead or not.
TEST(ListingSafety, BoardsListWithSevenDescriptors) {
#ifdef DORVANEX_SANITIZER_RESERVES_MEMORY
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own beside the limit";
#else
  for (int count : {4, 200, 1000}) {
    for (bool drive : {false, true}) {
      TempBoard board;
      std::vector<boardgen::Area> areas;
      for (int i = 0; i < count; ++i) {
        std::string dir = "FILES/A" + std::to_string(i);
        areas.push_back({"Area", (drive ? "C:\\FILES\\A" : "FILES\\A") + std::to_string(i), 0});
        board.list(dir, {entry("F.ZIP", "f"), entry("GONE.ZIP", "gone")});
        board.sized_file(dir + "/F.ZIP", i);
      }
      board.board("B", areas);
      ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
      const std::string complete = read_file(board / "FULL.TXT");
      rlim_t limit = drive ? 8 : 7;
      for (bool outfile_there : {false, true}) {
        for (bool plain_walk : {false, true}) {
          SCOPED_TRACE(std::to_string(count) + " areas" + (drive ? " with drive letters" : "") +
                       (outfile_there ? ", an old listing" : ", no listing") +
                       (plain_walk ? ", plain walk" : ", looked up ahead"));
          fs::remove(board / "OUT.TXT");
          if (outfile_there) board.write("OUT.TXT", "an old listing");
          Start how;
          how.descriptors = limit;
          how.plain_walk = plain_walk;
          Outcome limited = run_to_end(board.root(), {"OUT.TXT", "0"}, how);
          EXPECT_EQ(limited.status, 0) << limited.message;
          EXPECT_TRUE(read_file(board / "OUT.TXT") == complete) << "the listings differ";
        }
      }
    }
  }
#endif
}

// --- What killed and failed runs leave ----------------------------------

// A root run killed while it writes the listing of another user leaves its
// new file as its own; the next run removes it, and the listing keeps the
// old one's owner, group and mode.
TEST(ListingSafety, KilledRunsLeftoverGoesWithTheNextRun) {
  SKIP_UNLESS_ROOT();
  TempBoard board;
  long_listing_board(board, 20000);
  const fs::path new_file = board / ("OUT.TXT" + std::string(kNewFileSuffix));
  board.write("OUT.TXT", "old");
  ASSERT_EQ(chown((board / "OUT.TXT").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(chmod((board / "OUT.TXT").c_str(), 0640), 0);
  Child killed;
  start(killed, board.root(), {"OUT.TXT", "0"});
  ASSERT_TRUE(grows_to(killed, new_file, 64 * 1024));
  kill(killed.pid, SIGKILL);
  wait_for(killed);
  ASSERT_TRUE(exists_or_is_link(new_file));
  EXPECT_EQ(stat_of(new_file).st_uid, 0u);
  EXPECT_EQ(read_file(board / "OUT.TXT"), "old");

  Outcome next = run_to_end(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(next.status, 0) << next.message;
  EXPECT_FALSE(exists_or_is_link(new_file));
  struct stat st = stat_of(board / "OUT.TXT");
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_gid, kOtherUser);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The check of a new outfile against the board's files makes no file at
// the outfile's name: a run killed or ended by a signal at any moment of
// it leaves nothing there, not even where the name is that of an area's
// missing list file, which a later run would read as an empty one. The
// moments are those of the check's opens of directories, from its first
// (more than a hundred on this board).
TEST(ListingSafety, CheckOfANewOutfileLeavesNothingAtItsName) {
  SKIP_WITHOUT_INJECTION();
  TempBoard board;
  std::vector<boardgen::Area> areas;
  for (int i = 0; i < 3000; ++i) {
    std::string dir = "A" + std::to_string(i);
    areas.push_back({"Area " + std::to_string(i), dir, 0});
    if (i != 5) board.list(dir, {});
  }
  board.board("B", areas);
  fs::create_directories(board / "A5");
  const std::string outfile = "A5/kestrano.bbs";
  Outcome refused = run_to_end(board.root(), {outfile, "0"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.message, "\nUnable to creat " + outfile + "\n\n");
  EXPECT_FALSE(exists_or_is_link(board / outfile));

  for (int signal_number : {SIGKILL, SIGTERM, SIGUSR1}) {
    for (int open_number : {1, 2, 5, 10, 20, 40, 80}) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) + " at open " +
                   std::to_string(open_number));
      Child run;
      start(run, board.root(), {outfile, "0"},
            {preload(), "INJECT_STOP_AT_OPENAT=" + std::to_string(open_number)});
      int ended = 0;
      ASSERT_TRUE(waits_at_gate(run, ended)) << "the run ended, status " << ended;
      signal_at_gate(run, signal_number);
      wait_for(run);
      EXPECT_FALSE(exists_or_is_link(board / outfile));
      Outcome next = run_to_end(board.root(), {"LIST.TXT", "0"});
      EXPECT_EQ(next.status, 1);
      EXPECT_EQ(next.message, "\nA5\\KESTRANO.BBS not found!\n");
    }
  }
}

// A run that fails over an existing listing leaves it byte for byte, and
// no new file, whatever the failure; over no listing, what was written
// before the failure stands under the outfile's name.
TEST(ListingSafety, FailedRunsLeaveTheOldListing) {
  SKIP_WITHOUT_INJECTION();
  TempBoard board;
  long_listing_board(board, 2000);
  fs::create_directories(board / "ELSEWHERE");
  const std::vector<boardgen::Area> whole = {{"Area", "A", 0}};
  const std::vector<boardgen::Area> one_missing = {{"Area", "A", 0}, {"Gone", "GONE", 0}};
  struct Case {
    const char* what;
    std::string home;  // relative to the board
    const std::vector<boardgen::Area>& areas;
    std::vector<std::string> environment;
    std::string message;
  };
  const Case cases[] = {
      {"run from the wrong directory",
       "ELSEWHERE",
       whole,
       {},
       "\nKESTRANO must be run from your Quarlen directory!"},
      {"a list file missing", ".", one_missing, {}, "\nGONE\\KESTRANO.BBS not found!\n"},
      {"a write error",
       ".",
       whole,
       {preload(), "INJECT_WRITE_EIO_AFTER=70000"},
       "\nUnable to write OUT.TXT\n\n"},
      {"fsync fails", ".", whole, {preload(), "INJECT_FSYNC=EIO"}, "\nUnable to write OUT.TXT\n\n"},
      {"rename fails",
       ".",
       whole,
       {preload(), "INJECT_RENAME=EIO"},
       "\nUnable to write OUT.TXT\n\n"},
      {"fchmod fails",
       ".",
       whole,
       {preload(), "INJECT_FCHMOD=EPERM"},
       "\nUnable to write OUT.TXT\n\n"},
  };
  const std::string old_listing = "the last good listing\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board.board("B", c.areas);
    fs::path home = board / c.home;
    board.write(c.home + "/OUT.TXT", old_listing);
    // Group-writable: bits that the new file must be given at the end.
    chmod((home / "OUT.TXT").c_str(), 0664);
    Outcome outcome = run_to_end(home, {"OUT.TXT", "0"}, c.environment);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(read_file(home / "OUT.TXT"), old_listing);
    EXPECT_FALSE(exists_or_is_link(home / ("OUT.TXT" + std::string(kNewFileSuffix))));
  }

  // A rename refused (over a mount point, say) writes the listing in place.
  board.board("B", whole);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  board.write("OUT.TXT", old_listing);
  Outcome outcome = run_to_end(board.root(), {"OUT.TXT", "0"}, {preload(), "INJECT_RENAME=EBUSY"});
  EXPECT_EQ(outcome.status, 0) << outcome.message;
  EXPECT_TRUE(read_file(board / "OUT.TXT") == read_file(board / "FULL.TXT"));
  EXPECT_FALSE(exists_or_is_link(board / ("OUT.TXT" + std::string(kNewFileSuffix))));
}

// A run whose new file another run locks in the moment after it was made
// (taking it for a leftover, or testing it as another user's file) stops
// with "Unable to creat" and takes that file away again, the old listing
// kept. The moment is too short to meet, so every lock is made busy.
TEST(ListingSafety, RunOutrunAtItsNewFilesLockLeavesNothing) {
  SKIP_WITHOUT_INJECTION();
  TempBoard board;
  long_listing_board(board, 10);
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing outfile" : "a new outfile");
    fs::remove(board / "OUT.TXT");
    if (existing) board.write("OUT.TXT", "old");
    Outcome outcome =
        run_to_end(board.root(), {"OUT.TXT", "0"}, {preload(), "INJECT_FLOCK=EWOULDBLOCK"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.message, "\nUnable to creat OUT.TXT\n\n");
    EXPECT_EQ(exists_or_is_link(board / "OUT.TXT"), existing);
    if (existing) {
      EXPECT_EQ(read_file(board / "OUT.TXT"), "old");
    }
    EXPECT_FALSE(exists_or_is_link(board / ("OUT.TXT" + std::string(kNewFileSuffix))));
  }
}

// On a file system that keeps no locks the run goes on without one, and
// leaves nothing beside the outfile.
TEST(ListingSafety, NoLocksListsWholeAndLeavesNothing) {
  SKIP_WITHOUT_INJECTION();
  TempBoard board;
  long_listing_board(board, 100);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  for (bool existing : {false, true}) {
    for (bool hard_linked : {false, true}) {
      if (hard_linked && !existing) continue;
      SCOPED_TRACE(std::string(existing ? "an existing outfile" : "a new outfile") +
                   (hard_linked ? ", hard-linked" : ""));
      fs::remove(board / "OUT.TXT");
      fs::remove(board / "LINK.TXT");
      if (existing) board.write("OUT.TXT", "old");
      if (hard_linked) fs::create_hard_link(board / "OUT.TXT", board / "LINK.TXT");
      Outcome outcome =
          run_to_end(board.root(), {"OUT.TXT", "0"}, {preload(), "INJECT_FLOCK=ENOLCK"});
      EXPECT_EQ(outcome.status, 0) << outcome.message;
      EXPECT_TRUE(read_file(board / "OUT.TXT") == complete);
      EXPECT_FALSE(exists_or_is_link(board / ("OUT.TXT" + std::string(kNewFileSuffix))));
    }
  }
}

// --- Writes made in the background ----------------------------------------

// A write that fails on the thread that writes the listing in the
// background ends the run as it did on the listing's own thread, with
// "Unable to write": an old listing stays byte for byte and the new file
// goes; a new listing, and one written in place, holds exactly the bytes
// before the failure, none after it. The write fails in the first of the
// writer's buffers of 256 KiB, at the end of one, just after it, and in
// the last piece of the listing.
TEST(ListingSafety, WriteFailuresInTheBackground) {
  SKIP_WITHOUT_INJECTION();
  TempBoard board;
  long_listing_board(board, 3000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  ASSERT_GT(complete.size(), 5u * 256 * 1024);
  const std::string old_listing = "the last good listing\r\n";
  struct Outfile {
    const char* what;
    std::function<void()> make;
    bool kept;  // the old listing stays
  };
  const Outfile outfiles[] = {
      {"a new listing", [] {}, false},
      {"an old listing", [&] { board.write("OUT.TXT", old_listing); }, true},
      {"in place, a second hard link",
       [&] {
         board.write("OUT.TXT", old_listing);
         fs::create_hard_link(board / "OUT.TXT", board / "LINK.TXT");
       },
       false},
  };
  for (std::size_t at : {std::size_t{100}, std::size_t{256 * 1024}, std::size_t{256 * 1024 + 1},
                         complete.size() - 1}) {
    for (const Outfile& outfile : outfiles) {
      SCOPED_TRACE(std::string(outfile.what) + ", failing after " + std::to_string(at) + " bytes");
      fs::remove(board / "OUT.TXT");
      fs::remove(board / "LINK.TXT");
      outfile.make();
      Outcome outcome = run_to_end(board.root(), {"OUT.TXT", "0"},
                                   {preload(), "INJECT_WRITE_EIO_AFTER=" + std::to_string(at)});
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.message, "\nUnable to write OUT.TXT\n\n");
      std::string listing = read_file(board / "OUT.TXT");
      if (outfile.kept) {
        EXPECT_EQ(listing, old_listing);
      } else {
        EXPECT_TRUE(listing == complete.substr(0, at)) << "the listing holds " << listing.size();
      }
      EXPECT_FALSE(exists_or_is_link(board / ("OUT.TXT" + std::string(kNewFileSuffix))));
    }
  }
}

// A disk that fills up while the new file is written in the background:
// with room for one listing the run goes on counting and lists whole in
// place at the end; with room for less, it stops with "Unable to write"
// and the old listing stays. Either way byte for byte as a run that
// writes on its own thread (the plain walk).
TEST(ListingSafety, DiskFilledInTheBackgroundEndsAsOnTheListingsThread) {
  SKIP_UNLESS_ROOT();
  TempBoard board;
  long_listing_board(board, 5000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  const std::string complete = read_file(board / "FULL.TXT");
  const std::string old_listing = complete.substr(0, complete.size() / 4);
  for (std::size_t room : {complete.size() * 3 / 2, complete.size() * 3 / 4}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes of a listing of " +
                 std::to_string(complete.size()));
    Outcome outcomes[2];
    std::string listings[2];
    for (bool plain_walk : {true, false}) {
      Mounted disk(board / "DISK", "tmpfs", "size=" + std::to_string(room));
      if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
      board.write("DISK/OUT.TXT", old_listing);
      Start how;
      how.plain_walk = plain_walk;
      outcomes[plain_walk] = run_to_end(board.root(), {"DISK/OUT.TXT", "0"}, how);
      listings[plain_walk] = read_file(board / "DISK/OUT.TXT");
      EXPECT_FALSE(exists_or_is_link(board / ("DISK/OUT.TXT" + std::string(kNewFileSuffix))));
    }
    EXPECT_EQ(outcomes[false].status, outcomes[true].status);
    EXPECT_EQ(outcomes[false].message, outcomes[true].message);
    EXPECT_TRUE(listings[false] == listings[true])
        << listings[false].size() << " bytes against " << listings[true].size();
    if (room > complete.size()) {
      EXPECT_EQ(outcomes[false].status, 0) << outcomes[false].message;
      EXPECT_TRUE(listings[false] == complete);
    } else {
      EXPECT_EQ(outcomes[false].message, "\nUnable to write DISK/OUT.TXT\n\n");
      EXPECT_TRUE(listings[false] == old_listing);
    }
  }
}

// An ending signal that comes while the writer thread is in the middle of
// slow writes, the listing waiting for it with every buffer full, takes
// the new file with it as before, whichever thread it finds: an old
// listing stays as it was, a new one is not made. It comes at the third
// write, after two slow ones in which the listing filled every buffer.
TEST(ListingSafety, EndingSignalWhileWritesAreUnderWay) {
  SKIP_WITHOUT_INJECTION();
  TempBoard board;
  long_listing_board(board, 5000);
  const fs::path new_file = board / ("OUT.TXT" + std::string(kNewFileSuffix));
  for (bool old_listing : {true, false}) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) +
                   (old_listing ? ", an old listing" : ", a new listing"));
      fs::remove(board / "OUT.TXT");
      if (old_listing) board.write("OUT.TXT", "old");
      Child run;
      start(run, board.root(), {"OUT.TXT", "0"},
            {preload(), "INJECT_WRITE_DELAY_US=20000", "INJECT_STOP_AT_WRITE=3"});
      int ended = 0;
      ASSERT_TRUE(waits_at_gate(run, ended))
          << "the run ended before its third write, status " << ended;
      ASSERT_TRUE(exists_or_is_link(new_file));
      signal_at_gate(run, signal_number);
      EXPECT_EQ(wait_for(run), 128 + signal_number);
      EXPECT_EQ(run.message(), "");
      EXPECT_FALSE(exists_or_is_link(new_file));
      if (old_listing) {
        EXPECT_EQ(read_file(board / "OUT.TXT"), "old");
      } else {
        EXPECT_FALSE(exists_or_is_link(board / "OUT.TXT"));
      }
    }
  }
}

// Where not one thread can be started (the user's limit of processes),
// every look-up and every write is made on the listing's thread, and the
// listing is whole, over an old listing or none.
TEST(ListingSafety, NoThreadsToBeHadListsWhole) {
  SKIP_UNLESS_ROOT();
#ifdef DORVANEX_SANITIZER_RESERVES_MEMORY
  GTEST_SKIP() << "the sanitizer's runtime may need threads of its own";
#else
  TempBoard board;
  long_listing_board(board, 3000);
  ASSERT_EQ(run_to_end(board.root(), {"FULL.TXT", "0"}).status, 0);
  chmod(board.root().c_str(), 0777);
  for (bool outfile_there : {false, true}) {
    SCOPED_TRACE(outfile_there ? "an old listing" : "no listing");
    fs::remove(board / "OUT.TXT");
    if (outfile_there) {
      board.write("OUT.TXT", "old");
      ASSERT_EQ(chown((board / "OUT.TXT").c_str(), kOtherUser, kOtherUser), 0);
    }
    Start how;
    how.as_user = kOtherUser;
    how.processes = 1;
    Outcome outcome = run_to_end(board.root(), {"OUT.TXT", "0"}, how);
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_TRUE(read_file(board / "OUT.TXT") == read_file(board / "FULL.TXT"));
  }
#endif
}

// --- Outfiles this user may not write ------------------------------------

// The listing replaces only an outfile that this user could have opened
// for writing: a listing of mode 0444, and root's listing in the user's
// own directory, are refused and kept.
TEST(ListingSafety, OutfilesThisUserMayNotWriteAreRefused) {
  SKIP_UNLESS_ROOT();
  TempBoard board;
  long_listing_board(board, 10);
  chmod(board.root().c_str(), 0755);
  fs::create_directories(board / "MINE");
  ASSERT_EQ(chown((board / "MINE").c_str(), kOtherUser, kOtherUser), 0);
  struct Case {
    const char* what;
    std::string outfile;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"the user's own listing of mode 0444", "MINE/OWN.TXT", kOtherUser, 0444},
      {"root's listing in the user's directory", "MINE/ROOTS.TXT", 0, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board.write(c.outfile, "old");
    ASSERT_EQ(chown((board / c.outfile).c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod((board / c.outfile).c_str(), c.mode), 0);
    Outcome outcome = run_to_end(board.root(), {c.outfile, "0"}, {}, kOtherUser);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.message, "\nUnable to creat " + c.outfile + "\n\n");
    EXPECT_EQ(read_file(board / c.outfile), "old");
    EXPECT_EQ(stat_of(board / c.outfile).st_uid, c.owner);
  }
}

// The kernel's limit of 40 symbolic links in a row is followed to the end,
// to a listing there or to none yet.
TEST(ListingSafety, ChainOfFortyLinks) {
  for (bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "an old listing at the end" : "nothing at the end");
    TempBoard board;
    long_listing_board(board, 1);
    if (target_exists) board.write("TARGET.TXT", "old");
    std::string previous = "TARGET.TXT";
    for (int i = 0; i < 40; ++i) {
      std::string link = "L" + std::to_string(i);
      fs::create_symlink(previous, board / link);
      previous = link;
    }
    Outcome outcome = run_to_end(board.root(), {previous, "0"});
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_EQ(read_file(board / "TARGET.TXT").substr(0, 2), "\r\n");
    EXPECT_TRUE(fs::is_symlink(board / previous));
  }
}

}  // namespace

namespace {

// Plants a symbolic link to CONFIG.BBS at the outfile's name after the
// board's files were checked against it, just before the listing is made.
class LinkPlantingDisk : public ForwardingDisk {
 public:
  explicit LinkPlantingDisk(fs::path outfile) : ForwardingDisk(0), outfile_(std::move(outfile)) {}
  std::unique_ptr<host::OutputFile> create_listing(std::string_view name) override {
    fs::remove(outfile_);
    fs::create_symlink("CONFIG.BBS", outfile_);
    return ForwardingDisk::create_listing(name);
  }

 private:
  fs::path outfile_;
};

// The listing is made only where the outfile is still the file it was
// when the board's files were checked against it (or still none): a link
// planted at the name meanwhile cannot send it over a board file.
TEST(ListingSafety, LinkPlantedAfterTheCheckIsRefused) {
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "an existing outfile" : "a new outfile");
    TempBoard board;
    long_listing_board(board, 1);
    if (existing) board.write("OUT.TXT", "old");
    const std::string config = read_file(board / "CONFIG.BBS");
    LinkPlantingDisk disk(board / "OUT.TXT");
    RunResult result = run_in(board.root(), {"OUT.TXT", "0"}, &disk);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "\nUnable to creat OUT.TXT\n\n");
    EXPECT_EQ(read_file(board / "CONFIG.BBS"), config);
  }
}

}  // namespace
