// The listing's order rules on a board held in memory, with the test
// deciding when each started block of look-ups is answered: however early
// or late, and in whatever order the answers come, the listing is the one
// a plain walk writes, and a failure stops it exactly where a plain walk
// meets it. The disk itself checks the seam's contract on every run: at
// most kLookUpBlocksInFlight blocks in flight, finished in the order they
// were started, their names left alone while the host holds them; and a
// block's answers read before it is answered say "failed", so a listing
// that reads one early stops where the plain walk goes on.
#include <gtest/gtest.h>
#include <algorithm>

#include <functional>
#include <string>
#include <vector>

#include "memory_disk.h"
#include "test_board.h"

using namespace testing_support;
using boardgen::entry;

namespace {

// A name of the big area A; every fifth file is offline.
std::string file_name(int i) {
  return "FILE" + std::to_string(i) + ".ZIP";
}

// A board of three areas seen by privilege 10 around one hidden area: A of
// 700 entries (three blocks, some entries hidden by privilege), H hidden,
// B of 5 entries with an empty description, C with an empty list file.
void three_areas(MemoryDisk& disk) {
  disk.board("Order",
             {{"Big", "A", 0}, {"Hidden", "H", 50}, {"Small", "B", 10}, {"Empty", "C", 0}});
  std::vector<boardgen::Entry> entries;
  for (int i = 0; i < 700; ++i) {
    entries.push_back(entry(file_name(i), "file number " + std::to_string(i), i % 9 == 0 ? 20 : 0));
    if (i % 5 != 0)
      disk.area_file("A", file_name(i), 1000 + i, {i % 12 + 1, i % 28 + 1, 1990 + i % 20});
  }
  disk.list("A", entries);
  disk.list("H", {entry("SECRET.ZIP", "never listed")});
  disk.list("B", {entry("ONE.ZIP", "one"), entry("TWO.ZIP", ""), entry("..", "never looked up"),
                  entry("FILE1.ZIP", "a name of area A, not here"), entry("THREE.ZIP", "three")});
  disk.area_file("B", "ONE.ZIP", 1);
  disk.area_file("B", "TWO.ZIP", 22, {12, 31, 1995});
  disk.area_file("B", "THREE.ZIP", 333);
  disk.list("C", {});
}

// When the blocks are answered, as a host with workers may answer them.
struct Answering {
  const char* name;
  std::function<void(MemoryDisk&)> arrange;
};

// Every block answered as late as the listing lets the host, newest first.
void newest_first_at_each_finish(MemoryDisk& disk) {
  disk.answer_blocks(MemoryDisk::Answering::when_told);
  disk.before_each_call([&disk](const std::string& call) {
    if (call.rfind("finish ", 0) != 0) return;
    std::vector<std::size_t> blocks = disk.in_flight();
    for (auto at = blocks.rbegin(); at != blocks.rend(); ++at) disk.answer(*at);
  });
}

// Each block answered only once the block after it is started, the last
// ones when the listing finishes them.
void each_once_the_next_is_started(MemoryDisk& disk) {
  disk.answer_blocks(MemoryDisk::Answering::when_told);
  disk.after_each_start([&disk](std::size_t number) {
    std::vector<std::size_t> blocks = disk.in_flight();
    bool previous_in_flight =
        number > 0 && std::find(blocks.begin(), blocks.end(), number - 1) != blocks.end();
    if (previous_in_flight) disk.answer(number - 1);
  });
  disk.before_each_call([&disk](const std::string& call) {
    if (call.rfind("finish ", 0) == 0) disk.answer(std::stoul(call.substr(7)));
  });
}

const Answering kAnswerings[] = {
    {"at once when started",
     [](MemoryDisk& d) { d.answer_blocks(MemoryDisk::Answering::at_start); }},
    {"when finished", [](MemoryDisk& d) { d.answer_blocks(MemoryDisk::Answering::at_finish); }},
    {"newest first", newest_first_at_each_finish},
    {"once the next is started", each_once_the_next_is_started},
};

// The run of a plain walk: every block answered at once, in order.
MemoryRun plain_walk(const std::function<void(MemoryDisk&)>& describe,
                     const std::vector<std::string>& args) {
  MemoryDisk disk;
  describe(disk);
  disk.answer_blocks(MemoryDisk::Answering::at_start);
  return run_on(disk, args);
}

// Lists the board under every answering and expects the plain walk's
// status, message and listing each time; returns the plain walk's run.
MemoryRun expect_same_under_every_answering(const std::function<void(MemoryDisk&)>& describe,
                                            const std::vector<std::string>& args = {"OUT.TXT",
                                                                                    "10"}) {
  MemoryRun plain = plain_walk(describe, args);
  for (const Answering& answering : kAnswerings) {
    SCOPED_TRACE(std::string("blocks answered ") + answering.name);
    MemoryDisk disk;
    describe(disk);
    answering.arrange(disk);
    MemoryRun run = run_on(disk, args);
    EXPECT_EQ(run.status, plain.status);
    EXPECT_EQ(run.message, plain.message);
    EXPECT_TRUE(run.listing == plain.listing) << "the listings differ";
  }
  return plain;
}

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

TEST(ListingOrder, EveryOrderOfAnswersGivesThePlainWalksListing) {
  MemoryRun plain = expect_same_under_every_answering(three_areas);
  ASSERT_EQ(plain.status, 0) << plain.message;
  const std::string& listing = *plain.listing;
  // The plain walk itself, against the board as described.
  EXPECT_EQ(listing.find("SECRET.ZIP"), std::string::npos);
  EXPECT_EQ(listing.find("FILE9.ZIP"), std::string::npos);  // hidden by privilege
  EXPECT_NE(listing.find("FILE1.ZIP    02-02-91      1001  file number 1\r\n"), std::string::npos);
  EXPECT_NE(listing.find("FILE5.ZIP    01-01-80 <OFFLINE>  file number 5\r\n"), std::string::npos);
  EXPECT_NE(listing.find(crlf(banner("Small") + "ONE.ZIP      01-02-03         1  one\n" +
                              "TWO.ZIP      12-31-95        22 \n" +
                              "..           01-01-80 <OFFLINE>  never looked up\n" +
                              "FILE1.ZIP    01-01-80 <OFFLINE>  a name of area A, not here\n" +
                              "THREE.ZIP    01-02-03       333  three\n" + summary(3, 356) +
                              banner("Empty") + summary(0, 0))),
            std::string::npos);
  EXPECT_EQ(count_of(listing, "Files: "), 3u);
}

// The listing reads ahead as far as the contract lets it: with every block
// answered only when finished, four blocks are in flight at once.
TEST(ListingOrder, ReadsAheadAsManyBlocksAsTheHostMayHold) {
  MemoryDisk disk;
  three_areas(disk);
  std::size_t most_in_flight = 0;
  disk.after_each_start(
      [&](std::size_t) { most_in_flight = std::max(most_in_flight, disk.in_flight().size()); });
  ASSERT_EQ(run_on(disk, {"OUT.TXT", "10"}).status, 0);
  EXPECT_EQ(most_in_flight, std::min<std::size_t>(5, host::kLookUpBlocksInFlight));
  EXPECT_EQ(disk.blocks_started(), 5u);  // A in three blocks, B and C in one each

  // One area of more blocks than the host may hold at once.
  MemoryDisk large;
  std::vector<boardgen::Entry> entries;
  std::size_t count = (host::kLookUpBlocksInFlight + 2) * host::LookUpBlock::kCapacity;
  for (std::size_t i = 0; i < count; ++i) entries.push_back(entry(file_name(int(i)), "a file"));
  large.board("Large", {{"Large", "L", 0}});
  large.list("L", entries);
  most_in_flight = 0;
  large.after_each_start(
      [&](std::size_t) { most_in_flight = std::max(most_in_flight, large.in_flight().size()); });
  ASSERT_EQ(run_on(large, {"OUT.TXT", "10"}).status, 0);
  EXPECT_EQ(most_in_flight, host::kLookUpBlocksInFlight);
}

// The list files are opened one at a time, in the order of the admitted
// areas; the host is told each one before it is opened, never a hidden
// one; an area's directory is let go once its last block is started, and
// its blocks are still answered from it.
TEST(ListingOrder, ListFilesOpenedOneAtATimeAndExpectedFirst) {
  MemoryDisk disk;
  three_areas(disk);
  ASSERT_EQ(run_on(disk, {"OUT.TXT", "10"}).status, 0);
  std::vector<std::string> opened;
  std::vector<std::string> expected;
  for (const std::string& call : disk.calls()) {
    if (call.rfind("open_list ", 0) == 0) {
      opened.push_back(call.substr(10));
      if (opened.size() > 1) {
        EXPECT_FALSE(expected.empty() || expected.back() != opened.back())
            << opened.back() << " was opened without being expected first";
      }
    }
    if (call.rfind("expect_list ", 0) == 0) expected.push_back(call.substr(12));
  }
  EXPECT_EQ(opened,
            (std::vector<std::string>{"A\\KESTRANO.BBS", "B\\KESTRANO.BBS", "C\\KESTRANO.BBS"}));
  EXPECT_EQ(expected, (std::vector<std::string>{"B\\KESTRANO.BBS", "C\\KESTRANO.BBS"}));
  EXPECT_EQ(disk.most_list_files_open(), 1u);
  // Each area's directory is closed after its last block is started and
  // before the next list file is opened.
  std::string last_kind;
  for (const std::string& call : disk.calls()) {
    std::string kind = call.substr(0, call.find(' '));
    if (kind == "open_list") {
      EXPECT_TRUE(last_kind.empty() || last_kind == "close_area")
          << call << " follows " << last_kind << " without the area before being closed";
    }
    if (kind == "open_list" || kind == "close_area" || kind == "start") last_kind = kind;
  }
}

// A look-up that fails ends the listing at its entry with every line
// before it, however far ahead the host answered the names after it, and
// it wins over a failure that lies further on (area B's list file is
// missing too).
TEST(ListingOrder, FailedLookUpEndsTheListingAtItsEntry) {
  struct Case {
    host::LookUp answer;
    const char* message;
  };
  for (const Case& c : {Case{host::LookUp::failed, "\nUnable to read A\n\n"},
                        Case{host::LookUp::out_of_memory, "\nNot enough memory\n\n"}}) {
    SCOPED_TRACE(c.message);
    auto describe = [&](MemoryDisk& disk) {
      three_areas(disk);
      disk.answer_look_up("A", file_name(401), c.answer);
      disk.fail_open("B\\KESTRANO.BBS", host::OpenFailure::cannot_open);
    };
    MemoryRun plain = expect_same_under_every_answering(describe);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.message, c.message);
    ASSERT_TRUE(plain.listing);
    const std::string& listing = *plain.listing;
    EXPECT_NE(listing.find("FILE400.ZIP"), std::string::npos);
    EXPECT_EQ(listing.find("FILE401.ZIP"), std::string::npos);
    EXPECT_TRUE(listing.size() >= 2 && listing.substr(listing.size() - 2) == "\r\n")
        << "the listing does not end with the line before the failed entry";
  }
}

// An admitted area whose list file does not open stops the listing after
// every area before it, written in full with its summary, while the blocks
// of that area were still in flight when the failure was met.
TEST(ListingOrder, ListFileThatDoesNotOpenStopsAfterTheAreasBeforeIt) {
  struct Case {
    host::OpenFailure failure;
    const char* message;
  };
  const Case cases[] = {
      {host::OpenFailure::cannot_open, "\nB\\KESTRANO.BBS not found!\n"},
      {host::OpenFailure::read_failed, "\nUnable to read B\\KESTRANO.BBS\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto describe = [&](MemoryDisk& disk) {
      three_areas(disk);
      disk.fail_open("B\\KESTRANO.BBS", c.failure);
    };
    MemoryRun plain = expect_same_under_every_answering(describe);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.message, c.message);
    ASSERT_TRUE(plain.listing);
    // Area A in full, with its summary, and nothing of B.
    std::string whole = *plain_walk(three_areas, {"OUT.TXT", "10"}).listing;
    EXPECT_EQ(*plain.listing, whole.substr(0, whole.find(crlf(banner("Small")))));
  }
}

// A list file that finds no descriptor left while blocks of earlier areas
// are under way (each keeps its area's directory, which a plain walk would
// have let go) is opened again once those blocks are written: the listing
// is the plain walk's. With no block under way, the want of descriptors
// stops the run as a read error, as it would stop a plain walk.
TEST(ListingOrder, ListFileShortOfDescriptorsIsOpenedAgainWithNoBlockUnderWay) {
  const std::string list = "B\\KESTRANO.BBS";
  auto short_while_blocks_are_under_way = [&](MemoryDisk& disk) {
    three_areas(disk);
    disk.before_each_call([&disk, &list](const std::string& call) {
      if (call != "open_list " + list) return;
      if (disk.in_flight().empty()) {
        disk.open_normally(list);
      } else {
        disk.fail_open(list, host::OpenFailure::out_of_descriptors);
      }
    });
  };
  MemoryRun whole = plain_walk(three_areas, {"OUT.TXT", "10"});
  MemoryRun plain = expect_same_under_every_answering(short_while_blocks_are_under_way);
  EXPECT_EQ(plain.status, 0) << plain.message;
  EXPECT_TRUE(plain.listing == whole.listing) << "the listings differ";

  MemoryDisk disk;
  short_while_blocks_are_under_way(disk);
  run_on(disk, {"OUT.TXT", "10"});
  EXPECT_EQ(disk.count("open_list"), 4u);  // A, B short, B again, C

  auto always_short = [&](MemoryDisk& disk) {
    three_areas(disk);
    disk.fail_open(list, host::OpenFailure::out_of_descriptors);
  };
  MemoryRun failed = expect_same_under_every_answering(always_short);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.message, "\nUnable to read B\\KESTRANO.BBS\n\n");
  ASSERT_TRUE(failed.listing);
  EXPECT_EQ(*failed.listing, whole.listing->substr(0, whole.listing->find(crlf(banner("Small")))));
}

// A board file whose reading fails part-way stops the listing where it
// reaches the part that could not be read: with every line before it and
// nothing after, however far ahead it was read.
TEST(ListingOrder, ReadErrorOfABoardFileStopsWhereTheListingReachesIt) {
  auto list_file_fails = [](MemoryDisk& disk) {
    three_areas(disk);
    disk.fail_read_after("A\\KESTRANO.BBS", 400 * 384);
  };
  MemoryRun list = expect_same_under_every_answering(list_file_fails);
  EXPECT_EQ(list.message, "\nUnable to read A\\KESTRANO.BBS\n\n");
  ASSERT_TRUE(list.listing);
  EXPECT_NE(list.listing->find("FILE399.ZIP"), std::string::npos);
  EXPECT_EQ(list.listing->find("FILE400.ZIP"), std::string::npos);
  EXPECT_EQ(count_of(*list.listing, "Files: "), 0u);

  // FILEAREA.BBS of 800 areas of one entry each: 790 records are read,
  // then a read fails.
  auto area_file_fails = [](MemoryDisk& disk) {
    std::vector<boardgen::Area> areas;
    for (int i = 0; i < 800; ++i) {
      std::string path = "AREA" + std::to_string(i);
      areas.push_back({"Area " + std::to_string(i), path, 0});
      disk.list(path, {entry("F.ZIP", "f")});
      disk.area_file(path, "F.ZIP", i);
    }
    disk.board("Many", areas);
    disk.fail_read_after("FILEAREA.BBS", 790 * 169);
  };
  MemoryRun areas = expect_same_under_every_answering(area_file_fails);
  EXPECT_EQ(areas.message, "\nUnable to read FILEAREA.BBS\n\n");
  ASSERT_TRUE(areas.listing);
  EXPECT_EQ(count_of(*areas.listing, "Files: "), 790u);
  EXPECT_NE(areas.listing->find("Area 789\r\n"), std::string::npos);
  EXPECT_EQ(areas.listing->find("Area 790\r\n"), std::string::npos);
}

// A list file that goes after the host was told to expect it, and before
// the listing opens it, is missing: being expected opens nothing.
TEST(ListingOrder, ListFileGoneAfterItWasExpectedIsMissing) {
  auto describe = [](MemoryDisk& disk) {
    three_areas(disk);
    disk.before_each_call([&disk](const std::string& call) {
      if (call == "expect_list C\\KESTRANO.BBS") disk.remove_file("C\\KESTRANO.BBS");
    });
  };
  MemoryRun plain = expect_same_under_every_answering(describe);
  EXPECT_EQ(plain.message, "\nC\\KESTRANO.BBS not found!\n");
  ASSERT_TRUE(plain.listing);
  EXPECT_EQ(count_of(*plain.listing, "Files: "), 2u);
}

// A file removed while its block is in flight is listed as its answer
// says, found with its facts or offline, and counted exactly when found:
// the tallies follow the lines, whenever the answer was made.
TEST(ListingOrder, FileRemovedWhileItsBlockIsInFlightIsCountedAsListed) {
  struct Case {
    MemoryDisk::Answering answering;
    bool listed_found;
  };
  for (const Case& c : {Case{MemoryDisk::Answering::at_start, true},
                        Case{MemoryDisk::Answering::at_finish, false}}) {
    SCOPED_TRACE(c.listed_found ? "answered before the removal" : "answered after it");
    MemoryDisk disk;
    three_areas(disk);
    disk.answer_blocks(c.answering);
    disk.after_each_start([&disk](std::size_t number) {
      if (number == 1) disk.remove_area_file("A", file_name(301));
    });
    MemoryRun run = run_on(disk, {"OUT.TXT", "10"});
    ASSERT_EQ(run.status, 0) << run.message;
    const std::string& listing = *run.listing;
    bool found = listing.find("FILE301.ZIP  02-22-91      1301") != std::string::npos;
    EXPECT_EQ(found, c.listed_found);
    // Area A's tallies: the entries admitted less those offline on the
    // board as described (every fifth), and FILE301 where it was removed
    // before its answer.
    long long files = 0, bytes = 0;
    for (int i = 0; i < 700; ++i) {
      if (i % 9 == 0 || i % 5 == 0 || (i == 301 && !c.listed_found)) continue;
      ++files;
      bytes += 1000 + i;
    }
    EXPECT_NE(listing.find(crlf(summary(files, bytes))), std::string::npos)
        << "the tallies do not follow the lines";
  }
}

}  // namespace
