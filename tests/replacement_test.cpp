// The hosts' way of replacing the listing (host/listing_replacement.h), on
// a board held in memory whose file operations fail, run out of room or
// are where the run is killed, as a test says: one table of cases, each
// also with a failure of the board after its fault and with a kill at
// every file operation. The rule: an old listing stays byte for byte
// unless the run lists whole, and no kill removes the only whole copy of
// the new listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "memory_disk.h"
#include "test_board.h"

using namespace testing_support;
using boardgen::entry;
using host::FileResult;

namespace {

// Three areas of 600 entries with descriptions of several lines: a listing
// of some 560 KB, written in many pieces.
void three_areas(MemoryDisk& disk) {
  std::string description;
  for (int i = 0; i < 12; ++i) description += "several words ";
  std::vector<boardgen::Entry> entries;
  for (int i = 0; i < 600; ++i) entries.push_back(entry("F" + std::to_string(i), description));
  disk.board("Board", {{"One", "A1", 0}, {"Two", "A2", 0}, {"Three", "A3", 0}});
  for (const char* area : {"A1", "A2", "A3"}) disk.list(area, entries);
}

const std::string& complete_listing() {
  static const std::string listing = [] {
    MemoryDisk disk;
    three_areas(disk);
    return *run_on(disk, {"OUT.TXT", "0"}).listing;
  }();
  return listing;
}

enum class Left { new_listing, old_listing, new_file_kept, first_piece };

struct Case {
  const char* what;
  bool in_place;    // the outfile is counted and written over from the start
  double old_size;  // of the old listing, in listings
  double room;      // free beside the outfile, in listings
  std::function<void(MemoryDisk&)> fault;
  Left left;
};

const Case kCases[] = {
    {"room for two listings", false, 1, 2, nullptr, Left::new_listing},
    {"no room at the first write, room in place", false, 1, 0, nullptr, Left::new_listing},
    {"no room at the last write, room in place", false, 0.5, 0.99, nullptr, Left::new_listing},
    {"no room at the first write, nor in place", false, 0.5, 0, nullptr, Left::old_listing},
    {"no room at the rename", false, 1, 2,
     [](MemoryDisk& d) { d.fail_operation("rename_new", FileResult::no_room); }, Left::new_listing},
    {"a refused rename, room for two", false, 0.2, 2,
     [](MemoryDisk& d) { d.fail_operation("rename_new", FileResult::refused); }, Left::new_listing},
    {"a refused rename, room for one and a half", false, 1, 1.5,
     [](MemoryDisk& d) { d.fail_operation("rename_new", FileResult::refused); }, Left::new_listing},
    {"a refused owner", false, 0.2, 2,
     [](MemoryDisk& d) { d.fail_operation("give_new_the_owner", FileResult::refused); },
     Left::new_listing},
    {"a failed sync", false, 1, 2,
     [](MemoryDisk& d) { d.fail_operation("sync_new", FileResult::failed); }, Left::old_listing},
    {"a failed mode", false, 1, 2,
     [](MemoryDisk& d) { d.fail_operation("give_new_the_mode", FileResult::failed); },
     Left::old_listing},
    {"a failed rename", false, 1, 2,
     [](MemoryDisk& d) { d.fail_operation("rename_new", FileResult::failed); }, Left::old_listing},
    {"a file size limit at the third write", false, 1, 2,
     [](MemoryDisk& d) { d.fail_operation("write_new", FileResult::failed, 3); },
     Left::old_listing},
    {"a refused rename, the outfile then held", false, 1, 2,
     [](MemoryDisk& d) {
       d.fail_operation("rename_new", FileResult::refused);
       d.fail_operation("open_outfile", FileResult::failed);
     },
     Left::old_listing},
    {"no room at the first write, no room set aside", false, 1, 0,
     [](MemoryDisk& d) { d.fail_operation("reserve_outfile", FileResult::no_room); },
     Left::old_listing},
    {"a refused rename, the copy failing", false, 1, 2,
     [](MemoryDisk& d) {
       d.fail_operation("rename_new", FileResult::refused);
       d.fail_operation("copy_new_to_outfile", FileResult::failed);
     },
     Left::new_file_kept},
    {"no room at the first write, the second write over the outfile failing", false, 1, 0,
     [](MemoryDisk& d) { d.fail_operation("write_outfile", FileResult::failed, 2); },
     Left::first_piece},
    {"in place, room", true, 0.5, 0.6, nullptr, Left::new_listing},
    {"in place, no room", true, 0.5, 0.4, nullptr, Left::old_listing},
};

std::string old_listing(const Case& c) {
  std::size_t size = static_cast<std::size_t>(c.old_size * complete_listing().size());
  std::string old(std::max<std::size_t>(size, 1), 'o');
  return old;
}

MemoryDisk& arrange(MemoryDisk& disk, const Case& c) {
  three_areas(disk);
  disk.outfile("OUT.TXT", old_listing(c));
  disk.replace_as_hosts_do(c.in_place);
  disk.room(static_cast<std::size_t>(c.room * complete_listing().size()));
  if (c.fault) c.fault(disk);
  return disk;
}

void expect_left(const MemoryDisk& disk, const MemoryRun& run, const Case& c) {
  const std::string& complete = complete_listing();
  switch (c.left) {
    case Left::new_listing:
      EXPECT_EQ(run.status, 0) << run.message;
      EXPECT_TRUE(run.listing == complete) << "the outfile holds " << run.listing->size();
      EXPECT_FALSE(disk.new_file_bytes());
      break;
    case Left::old_listing:
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.message, "\nUnable to write OUT.TXT\n\n");
      EXPECT_TRUE(run.listing == old_listing(c)) << "the outfile holds " << run.listing->size();
      EXPECT_FALSE(disk.new_file_bytes());
      break;
    case Left::new_file_kept:
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.message, "\nUnable to write OUT.TXT\n\n");
      EXPECT_TRUE(disk.new_file_bytes() == complete);
      break;
    case Left::first_piece:
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.message, "\nUnable to write OUT.TXT\n\n");
      EXPECT_TRUE(run.listing == complete.substr(0, 64 * 1024));
      break;
  }
}

TEST(Replacement, EachFault) {
  ASSERT_GT(complete_listing().size(), 500'000u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    MemoryDisk disk;
    MemoryRun run = run_on(arrange(disk, c), {"OUT.TXT", "0"});
    expect_left(disk, run, c);
  }
}

// The board fails in the last area, after each fault above that came
// before it: whatever the fault made the run do, the old listing stays.
TEST(Replacement, EachFaultThenAFailureOfTheBoard) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    MemoryDisk disk;
    arrange(disk, c);
    disk.fail_open("A3\\KESTRANO.BBS", host::OpenFailure::cannot_open);
    MemoryRun run = run_on(disk, {"OUT.TXT", "0"});
    EXPECT_EQ(run.status, 1);
    // A write that fails is met before the board's failure.
    if (run.message != "\nUnable to write OUT.TXT\n\n" || c.left != Left::old_listing) {
      EXPECT_EQ(run.message, "\nA3\\KESTRANO.BBS not found!\n");
    }
    EXPECT_TRUE(run.listing == old_listing(c)) << "the outfile holds " << run.listing->size();
    EXPECT_FALSE(disk.new_file_bytes());
  }
}

// Where the listing is written over the outfile by a second walk, a board
// that fails at that walk's start (its configuration gone between the
// walks), before a line of the listing is written over the outfile, leaves
// the old listing as it was.
TEST(Replacement, SecondWalkFailingBeforeItsFirstLineKeepsTheOldListing) {
  std::size_t second_walks = 0;
  for (const Case& c : kCases) {
    if (c.left != Left::new_listing) continue;
    MemoryDisk whole_run;
    run_on(arrange(whole_run, c), {"OUT.TXT", "0"});
    const std::vector<std::string>& operations = whole_run.operations();
    if (std::find(operations.begin(), operations.end(), "write_outfile") == operations.end()) {
      continue;
    }
    ++second_walks;
    SCOPED_TRACE(c.what);
    MemoryDisk disk;
    arrange(disk, c);
    int opened = 0;
    disk.before_each_call([&](const std::string& call) {
      if (call == "open_board CONFIG.BBS" && ++opened == 2) {
        disk.fail_open("CONFIG.BBS", host::OpenFailure::cannot_open);
      }
    });
    MemoryRun run = run_on(disk, {"OUT.TXT", "0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(opened, 2);
    EXPECT_TRUE(run.listing == old_listing(c)) << "the outfile holds " << run.listing->size();
    EXPECT_FALSE(disk.new_file_bytes());
  }
  EXPECT_GT(second_walks, 0u);
}

// Killed at each file operation in turn, the run leaves the old listing or
// the new one, whole; only while the outfile is being written over (from
// the moment ending signals are held) may it be part of both, and then a
// new file that was the whole listing is still there.
TEST(Replacement, KilledAtEachFileOperation) {
  const std::string& complete = complete_listing();
  for (const Case& c : kCases) {
    MemoryDisk whole_run;
    run_on(arrange(whole_run, c), {"OUT.TXT", "0"});
    std::vector<std::string> operations = whole_run.operations();
    bool overwriting = false;
    bool copying = false;
    for (std::size_t k = 1; k <= operations.size(); ++k) {
      const std::string& operation = operations[k - 1];
      SCOPED_TRACE(std::string(c.what) + ", killed at " + std::to_string(k) + ", " + operation);
      MemoryDisk disk;
      arrange(disk, c);
      disk.kill_at_operation(static_cast<int>(k));
      MemoryRun run = run_on(disk, {"OUT.TXT", "0"});
      EXPECT_EQ(run.status, -1);
      if (operation == "copy_new_to_outfile") copying = true;
      if (overwriting) {
        if (copying) {
          EXPECT_TRUE(disk.new_file_bytes() == complete || run.listing == complete);
        }
      } else {
        EXPECT_TRUE(run.listing == old_listing(c) || run.listing == complete)
            << "the outfile holds " << run.listing->size();
      }
      if (operation == "hold_ending_signals") overwriting = true;
      if (operation == "end_held_signals") overwriting = false;
    }
  }
}

// An allocation that fails in a file operation while the ending signals
// are held (the outfile being written over) ends the run with "Not enough
// memory", and the signals are held no longer: a later Ctrl+C or SIGTERM
// ends the process as it would have.
TEST(Replacement, ThrowWhileSignalsAreHeldEndsThem) {
  for (const char* operation : {"copy_new_to_outfile", "end_outfile", "write_outfile"}) {
    SCOPED_TRACE(operation);
    MemoryDisk disk;
    three_areas(disk);
    disk.outfile("OUT.TXT", std::string(complete_listing().size(), 'o'));
    disk.replace_as_hosts_do();
    if (std::string(operation) == "write_outfile") {
      disk.room(0);
    } else {
      disk.fail_operation("rename_new", FileResult::refused);
    }
    disk.throw_at_operation(operation);
    MemoryRun run = run_on(disk, {"OUT.TXT", "0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.message, "\nNot enough memory\n\n");
    const std::vector<std::string>& operations = disk.operations();
    EXPECT_NE(std::find(operations.begin(), operations.end(), "hold_ending_signals"),
              operations.end());
    EXPECT_FALSE(disk.signals_held());
  }
}

}  // namespace

// The ending signals wait only while the outfile is being written over:
// held just before its first byte, not while the second walk reads the
// board up to it, when a signal still leaves the old listing as it was.
TEST(Replacement, SignalsHeldOnlyFromTheFirstByteOverTheOutfile) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    MemoryDisk disk;
    run_on(arrange(disk, c), {"OUT.TXT", "0"});
    const std::vector<std::string>& operations = disk.operations();
    for (std::size_t k = 0; k < operations.size(); ++k) {
      if (operations[k] != "hold_ending_signals") continue;
      ASSERT_LT(k + 1, operations.size());
      EXPECT_TRUE(operations[k + 1] == "write_outfile" ||
                  operations[k + 1] == "copy_new_to_outfile")
          << "held before " << operations[k + 1];
    }
  }
}

// A board that changes between the two walks of a listing written in
// place: the second walk's listing is the one written, whole where the
// disk takes it, also past the room set aside for the count. A board
// that fails in the second walk before a byte is written over the
// outfile leaves it as it was.
TEST(Replacement, BoardChangedBetweenTheWalks) {
  std::string description;
  for (int i = 0; i < 12; ++i) description += "several words ";
  auto entries = [&](int count) {
    std::vector<boardgen::Entry> made;
    for (int i = 0; i < count; ++i) made.push_back(entry("F" + std::to_string(i), description));
    return made;
  };
  auto listing_of = [&](int entries_in_a3) {
    MemoryDisk disk;
    three_areas(disk);
    disk.list("A3", entries(entries_in_a3));
    return *run_on(disk, {"OUT.TXT", "0"}).listing;
  };
  enum class Change { a3_grown, a3_shrunk, a1_gone };
  struct Changed {
    const char* what;
    Change change;
    double room;  // free beside the old listing, of one listing's size
    int status;
    std::string message;
    std::function<std::string()> left;
  };
  const std::string& complete = complete_listing();
  const std::string old(complete.size(), 'o');
  const Changed cases[] = {
      {"grown, with room for it", Change::a3_grown, 0.5, 0, "", [&] { return listing_of(700); }},
      {"shrunk", Change::a3_shrunk, 0, 0, "", [&] { return listing_of(300); }},
      {"grown past the room the disk has", Change::a3_grown, 0, 1, "\nUnable to write OUT.TXT\n\n",
       [&] { return listing_of(700).substr(0, complete.size()); }},
      {"a list file gone before the first byte", Change::a1_gone, 0, 1,
       "\nA1\\KESTRANO.BBS not found!\n", [&] { return old; }},
  };
  for (const Changed& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk disk;
    three_areas(disk);
    disk.outfile("OUT.TXT", old);
    disk.replace_as_hosts_do();
    disk.room(static_cast<std::size_t>(c.room * complete.size()));
    std::string list = c.change == Change::a1_gone ? "A1\\KESTRANO.BBS" : "A3\\KESTRANO.BBS";
    int opened = 0;
    disk.before_each_call([&](const std::string& call) {
      if (call != "open_list " + list || ++opened != 2) return;
      if (c.change == Change::a1_gone) disk.fail_open(list, host::OpenFailure::cannot_open);
      if (c.change != Change::a1_gone)
        disk.list("A3", entries(c.change == Change::a3_grown ? 700 : 300));
    });
    MemoryRun run = run_on(disk, {"OUT.TXT", "0"});
    EXPECT_EQ(opened, 2) << "no second walk";
    EXPECT_EQ(run.status, c.status) << run.message;
    EXPECT_EQ(run.message, c.message);
    EXPECT_TRUE(run.listing == c.left()) << "the outfile holds " << run.listing->size();
    EXPECT_FALSE(disk.new_file_bytes());
  }
}
