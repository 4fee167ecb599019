// The run's decisions on a board held in memory: the check of the outfile
// against every board file before anything is written, what a board that
// cannot be read far enough to tell does to an existing and to a new
// outfile, and what is left of the listing after each kind of failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "memory_disk.h"
#include "test_board.h"

using namespace testing_support;
using boardgen::entry;

namespace {

std::string list_path(int area) {
  return "AREA" + std::to_string(area) + "\\KESTRANO.BBS";
}

// 150 areas, three blocks of list paths for the check; every fourth area
// hidden from privilege 2, and an entry found in each.
void many_areas(MemoryDisk& disk) {
  std::vector<boardgen::Area> areas;
  for (int i = 0; i < 150; ++i) {
    std::string path = "AREA" + std::to_string(i);
    areas.push_back({"Area " + std::to_string(i), path, i % 4});
    disk.list(path, {entry("F.ZIP", "f")});
    disk.area_file(path, "F.ZIP", i);
  }
  disk.board("Many", areas);
}

bool called(const MemoryDisk& disk, std::string_view call) {
  return disk.count(call) > 0;
}

// Where the calls `first` and `then` came, the first of each.
bool came_before(const MemoryDisk& disk, std::string_view first, std::string_view then) {
  const std::vector<std::string>& calls = disk.calls();
  auto at = [&](std::string_view call) {
    return std::find_if(calls.begin(), calls.end(),
                        [&](const std::string& line) { return line.rfind(call, 0) == 0; });
  };
  return at(first) < at(then) && at(first) != calls.end();
}

struct CheckCase {
  const char* name;
  std::function<void(MemoryDisk&)> arrange;
  const char* message;  // "" for a run that lists the board
};

// An existing outfile is checked against CONFIG.BBS, FILEAREA.BBS and the
// list file of every area, whatever its privilege, before it is touched.
// The first path, in the order of the areas, that is the outfile or whose
// directories cannot be read decides; a board that cannot be read far
// enough to tell leaves the outfile alone.
TEST(OverwriteCheck, ExistingOutfileIsCheckedAgainstEveryBoardFile) {
  const CheckCase cases[] = {
      {"an ordinary outfile", [](MemoryDisk&) {}, ""},
      {"CONFIG.BBS", [](MemoryDisk& d) { d.same_file("OUT.TXT", "CONFIG.BBS"); },
       "\nUnable to creat OUT.TXT\n\n"},
      {"FILEAREA.BBS", [](MemoryDisk& d) { d.same_file("OUT.TXT", "FILEAREA.BBS"); },
       "\nUnable to creat OUT.TXT\n\n"},
      {"the list file of a hidden area in the third block",
       [](MemoryDisk& d) { d.same_file("OUT.TXT", list_path(131)); },
       "\nUnable to creat OUT.TXT\n\n"},
      {"CONFIG.BBS cannot be told", [](MemoryDisk& d) { d.cannot_tell("CONFIG.BBS"); },
       "\nUnable to read CONFIG.BBS\n\n"},
      {"a list file that cannot be told before the one that is the outfile",
       [](MemoryDisk& d) {
         d.cannot_tell(list_path(70));
         d.same_file("OUT.TXT", list_path(100));
       },
       "\nUnable to read AREA70\\KESTRANO.BBS\n\n"},
      {"a list file that is the outfile before one that cannot be told",
       [](MemoryDisk& d) {
         d.same_file("OUT.TXT", list_path(100));
         d.cannot_tell(list_path(120));
       },
       "\nUnable to creat OUT.TXT\n\n"},
      {"FILEAREA.BBS unreadable on its path",
       [](MemoryDisk& d) { d.fail_open("FILEAREA.BBS", host::OpenFailure::read_failed); },
       "\nUnable to read FILEAREA.BBS\n\n"},
      {"FILEAREA.BBS finding no descriptor left",
       [](MemoryDisk& d) { d.fail_open("FILEAREA.BBS", host::OpenFailure::out_of_descriptors); },
       "\nUnable to read FILEAREA.BBS\n\n"},
      {"FILEAREA.BBS failing after the area that is the outfile, in its block of paths",
       [](MemoryDisk& d) {
         d.same_file("OUT.TXT", list_path(70));
         d.fail_read_after("FILEAREA.BBS", 80 * 169);
       },
       "\nUnable to creat OUT.TXT\n\n"},
      {"FILEAREA.BBS failing before the area that is the outfile",
       [](MemoryDisk& d) {
         d.same_file("OUT.TXT", list_path(90));
         d.fail_read_after("FILEAREA.BBS", 80 * 169);
       },
       "\nUnable to read FILEAREA.BBS\n\n"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDisk disk;
    many_areas(disk);
    disk.outfile("OUT.TXT", "an old listing");
    c.arrange(disk);
    MemoryRun run = run_on(disk, {"OUT.TXT", "2"});
    EXPECT_EQ(run.message, c.message);
    EXPECT_FALSE(called(disk, "reserve")) << "an existing outfile needs no name held";
    if (std::string(c.message).empty()) {
      EXPECT_EQ(run.status, 0);
      ASSERT_TRUE(run.listing);
      EXPECT_NE(run.listing->find("Area 149"), std::string::npos);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_FALSE(called(disk, "create")) << "the outfile was touched";
      EXPECT_EQ(run.listing, "an old listing");
    }
  }
}

// Where FILEAREA.BBS is missing, the check has no list path to look at:
// the outfile is replaced, and the run stops where the listing needs the
// area file, keeping the header.
TEST(OverwriteCheck, MissingAreaFileLeavesNothingToCheckButTheTwoBoardFiles) {
  MemoryDisk disk;
  many_areas(disk);
  disk.outfile("OUT.TXT", "an old listing");
  disk.fail_open("FILEAREA.BBS", host::OpenFailure::cannot_open);
  MemoryRun run = run_on(disk, {"OUT.TXT", "2"});
  EXPECT_EQ(run.message, "\nFILEAREA.BBS not found!\n");
  EXPECT_EQ(run.listing, "an old listing");  // a failed run leaves it as it was
  EXPECT_EQ(disk.count("same"), 2u);         // CONFIG.BBS and FILEAREA.BBS
}

// A new outfile's name is held while the board is checked against it, and
// let go before the listing is created. A board that cannot be read far
// enough to tell does not stop it: the run goes on and meets the failure
// where the listing reaches it, keeping what it wrote.
TEST(OverwriteCheck, NewOutfileIsHeldWhileTheBoardIsChecked) {
  {
    SCOPED_TRACE("an ordinary new outfile");
    MemoryDisk disk;
    many_areas(disk);
    MemoryRun run = run_on(disk, {"OUT.TXT", "2"});
    EXPECT_EQ(run.status, 0) << run.message;
    EXPECT_TRUE(came_before(disk, "reserve OUT.TXT", "same OUT.TXT " + list_path(149)));
    EXPECT_TRUE(came_before(disk, "same OUT.TXT " + list_path(149), "release"));
    EXPECT_TRUE(came_before(disk, "release", "create OUT.TXT"));
  }
  {
    SCOPED_TRACE("a new name under which the board would find a list file");
    MemoryDisk disk;
    many_areas(disk);
    disk.same_file("OUT.TXT", list_path(149));
    MemoryRun run = run_on(disk, {"OUT.TXT", "2"});
    EXPECT_EQ(run.message, "\nUnable to creat OUT.TXT\n\n");
    EXPECT_EQ(disk.count("release"), 1u);
    EXPECT_FALSE(called(disk, "create"));
    EXPECT_FALSE(run.listing) << "a file was left that a later run would read as a board file";
  }
  {
    SCOPED_TRACE("no name can be held");
    MemoryDisk disk;
    many_areas(disk);
    disk.fail_reserve();
    MemoryRun run = run_on(disk, {"OUT.TXT", "2"});
    EXPECT_EQ(run.message, "\nUnable to creat OUT.TXT\n\n");
    EXPECT_FALSE(called(disk, "same"));
    EXPECT_FALSE(called(disk, "create"));
  }
  {
    SCOPED_TRACE("a list path that cannot be told");
    MemoryDisk disk;
    many_areas(disk);
    disk.cannot_tell(list_path(9));
    disk.fail_open(list_path(9), host::OpenFailure::read_failed);
    MemoryRun run = run_on(disk, {"OUT.TXT", "2"});
    EXPECT_EQ(run.message, "\nUnable to read AREA9\\KESTRANO.BBS\n\n");
    ASSERT_TRUE(run.listing);
    EXPECT_NE(run.listing->find("Area 8\r\n"), std::string::npos);
    EXPECT_EQ(run.listing->find("Area 9\r\n"), std::string::npos);
  }
}

struct CleanUpCase {
  const char* name;
  bool outfile_there;
  bool written_beside;
  std::function<void(MemoryDisk&)> arrange;
  const char* message;
  const char* listing;  // what the outfile holds after the run; nullptr: gone
};

// What is left after a failure follows what the failure is, not when it
// came: an outfile that the listing was written beside stays as it was,
// whatever the failure; else the listing keeps what was written before
// it, under the outfile's name, except where a board file the run opened
// turned out to be a listing this run made, which is then removed.
TEST(CleanUp, WhatIsLeftAfterEachFailure) {
  const std::string header = crlf(testing_support::header("Small"));
  auto list_is_listing = [](MemoryDisk& d) {
    d.fail_open("A\\KESTRANO.BBS", host::OpenFailure::is_listing);
  };
  const CleanUpCase cases[] = {
      {"a list file found to be the new listing", false, true, list_is_listing,
       "\nUnable to creat OUT.TXT\n\n", nullptr},
      {"a list file found to be the new listing written in place", false, false, list_is_listing,
       "\nUnable to creat OUT.TXT\n\n", nullptr},
      {"a list file found to be the listing written beside the outfile", true, true,
       list_is_listing, "\nUnable to creat OUT.TXT\n\n", "an old listing"},
      {"a list file found to be the outfile written in place", true, false, list_is_listing,
       "\nUnable to creat OUT.TXT\n\n", header.c_str()},
      {"a listing that cannot be created", true, true, [](MemoryDisk& d) { d.fail_create(); },
       "\nUnable to creat OUT.TXT\n\n", "an old listing"},
      {"a missing list file", true, true,
       [](MemoryDisk& d) { d.fail_open("A\\KESTRANO.BBS", host::OpenFailure::cannot_open); },
       "\nA\\KESTRANO.BBS not found!\n", "an old listing"},
      {"a missing list file, no outfile before", false, true,
       [](MemoryDisk& d) { d.fail_open("A\\KESTRANO.BBS", host::OpenFailure::cannot_open); },
       "\nA\\KESTRANO.BBS not found!\n", header.c_str()},
      {"a missing list file, the outfile written in place", true, false,
       [](MemoryDisk& d) { d.fail_open("A\\KESTRANO.BBS", host::OpenFailure::cannot_open); },
       "\nA\\KESTRANO.BBS not found!\n", header.c_str()},
      {"a write that fails over an old listing", true, true,
       [](MemoryDisk& d) { d.fail_write_after(10); }, "\nUnable to write OUT.TXT\n\n",
       "an old listing"},
      {"a write that fails", false, true, [](MemoryDisk& d) { d.fail_write_after(10); },
       "\nUnable to write OUT.TXT\n\n", "\r\n        "},
      {"a close that fails", false, true, [](MemoryDisk& d) { d.fail_close(); },
       "\nUnable to write OUT.TXT\n\n", nullptr /* checked below */},
      {"memory running out at a call", false, true,
       [](MemoryDisk& d) {
         d.before_each_call([](const std::string& call) {
           if (call == "open_list A\\KESTRANO.BBS") throw std::bad_alloc();
         });
       },
       "\nNot enough memory\n\n", header.c_str()},
  };
  for (const CleanUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDisk disk;
    disk.board("Small", {{"Area", "A", 0}});
    disk.list("A", {entry("ONE.ZIP", "one")});
    disk.area_file("A", "ONE.ZIP", 1);
    if (c.outfile_there) disk.outfile("OUT.TXT", "an old listing");
    disk.write_beside(c.written_beside);
    c.arrange(disk);
    MemoryRun run = run_on(disk, {"OUT.TXT", "0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.message, c.message);
    if (std::string_view(c.name) == "a close that fails") {
      ASSERT_TRUE(run.listing);
      EXPECT_NE(run.listing->find("This file list created"), std::string::npos);
    } else if (c.listing) {
      EXPECT_EQ(run.listing, c.listing);
    } else {
      EXPECT_FALSE(run.listing) << "the listing was left: " << *run.listing;
    }
  }
}

// The calls that gave back what the run held beyond a plain run, in order.
std::vector<std::string> given_back(const MemoryDisk& disk) {
  std::vector<std::string> calls;
  for (const std::string& call : disk.calls()) {
    if (call.rfind("give_back", 0) == 0) calls.push_back(call);
  }
  return calls;
}

// What a run holds beyond a plain run is given back in one order, the
// writer first, then the look-up workers, whichever was taken first: for
// an existing outfile the workers start with the overwrite check, before
// the writer; for a new one with the first block, after it. Memory runs
// short where an allocation fails on the run's thread (the new-handler is
// called, as operator new calls it), descriptors where a list file finds
// none left, which the writer holds none of. Once nothing is left to give
// back, an allocation fails. The listing is the plain run's all the same.
TEST(Shortages, WriterGoesBeforeTheWorkersForANewAndAnExistingOutfile) {
  struct Case {
    const char* what;
    bool outfile_there;
    host::Shortage shortage;
    std::vector<std::string> given_back;
  };
  const Case cases[] = {
      {"memory, a new outfile",
       false,
       host::Shortage::memory,
       {"give_back writer", "give_back workers"}},
      {"memory, an existing outfile",
       true,
       host::Shortage::memory,
       {"give_back writer", "give_back workers"}},
      {"descriptors, a new outfile", false, host::Shortage::descriptors, {"give_back workers"}},
      {"descriptors, an existing outfile",
       true,
       host::Shortage::descriptors,
       {"give_back workers"}},
  };
  const std::string second_list = "B\\KESTRANO.BBS";
  auto board = [](MemoryDisk& disk, bool outfile_there) {
    disk.board("Small", {{"First", "A", 0}, {"Second", "B", 0}});
    disk.list("A", {entry("ONE.ZIP", "one")});
    disk.list("B", {entry("TWO.ZIP", "two")});
    disk.area_file("A", "ONE.ZIP", 1);
    disk.area_file("B", "TWO.ZIP", 2);
    if (outfile_there) disk.outfile("OUT.TXT", "an old listing");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryRun whole;
    {
      MemoryDisk plain;  // gone before the next disk, whose owner is then the only one
      board(plain, c.outfile_there);
      whole = run_on(plain, {"OUT.TXT", "0"});
    }
    ASSERT_EQ(whole.status, 0) << whole.message;

    MemoryDisk disk;
    board(disk, c.outfile_there);
    if (c.shortage == host::Shortage::memory) {
      disk.before_each_call([&](const std::string& call) {
        if (call != "open_list " + second_list) return;
        std::get_new_handler()();
        std::get_new_handler()();
        EXPECT_THROW(std::get_new_handler()(), std::bad_alloc) << "something was left";
      });
    } else {
      disk.fail_open(second_list, host::OpenFailure::out_of_descriptors);
      disk.before_each_call([&](const std::string& call) {
        if (call == "give_back workers") disk.open_normally(second_list);
      });
    }
    MemoryRun run = run_on(disk, {"OUT.TXT", "0"});
    EXPECT_EQ(run.status, 0) << run.message;
    EXPECT_TRUE(run.listing == whole.listing) << "the listings differ";
    EXPECT_EQ(given_back(disk), c.given_back);
  }
}

// Fewer than two arguments: the usage message, and the disk is not asked
// anything.
TEST(Arguments, TooFewGiveTheUsageAndTouchNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"OUT.TXT"}}) {
    MemoryDisk disk;
    disk.board("Small", {});
    MemoryRun run = run_on(disk, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.message, "\n\n Usage \"DORVANEX <outfile> <privilege>\"");
    EXPECT_TRUE(disk.calls().empty());
  }
}

// There are no options: a lone "--help" or "--version" is one argument,
// too few, and gets the usage with status 1 without the disk being asked
// anything; with a privilege after it, it is the outfile's name.
TEST(Arguments, OptionsAreNoneAndNameTheOutfileWithAPrivilege) {
  const std::string usage = "\n\n Usage \"DORVANEX <outfile> <privilege>\"";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
    bool listed;
  };
  const Case cases[] = {
      {{"--version"}, 1, usage, false},
      {{"--help"}, 1, usage, false},
      {{"--help", "0"}, 0, "", true},
      {{"--version", "0", "extra"}, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size()) + " arguments");
    MemoryDisk disk;
    disk.board("Small", {});
    MemoryRun run = run_on(disk, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.message, c.message);
    EXPECT_EQ(run.listing.has_value(), c.listed);
    if (!c.listed) {
      EXPECT_TRUE(disk.calls().empty());
    }
  }
}

}  // namespace
