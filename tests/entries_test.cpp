// Entry lines: name, date and size columns, privileges, offline entries
// and the tallies, through a disk whose look-ups answer from a table.
#include <gtest/gtest.h>

#include "test_board.h"

using namespace testing_support;
using boardgen::entry;

namespace {

// Lists one area "Area" in directory A holding `entries`, for privilege `user`.
RunResult list_one_area(const std::vector<boardgen::Entry>& entries, FakeFactsDisk& disk,
                        const std::string& user = "10", const std::string& tail = "") {
  TempBoard board;
  board.board("B", {{"Area", "A", 0}});
  board.write("A/KESTRANO.BBS", boardgen::list_file(entries) + tail);
  return run_in(board.root(), {"OUT.TXT", user}, &disk);
}

// The entry lines between the banner and the summary of a one-area listing.
std::string body_of(const RunResult& result) {
  std::string start = crlf(header("B") + banner("Area"));
  std::size_t end = result.listing.find("\r\nFiles: ");
  if (result.listing.compare(0, start.size(), start) != 0 || end == std::string::npos) {
    ADD_FAILURE() << "unexpected frame: " << result.listing;
    return {};
  }
  return result.listing.substr(start.size(), end - start.size());
}

TEST(EntryLines, NameDateAndSizeColumns) {
  FakeFactsDisk disk({{"TWELVECHARS1", facts(0, 12, 31, 1999)},
                      {"THIRTEENCHARS", facts(7, 1, 5, 2000)},
                      {"NINE.ZIP", facts(123456789, 7, 4, 2013)},
                      {"TEN.ZIP", facts(1234567890, 2, 29, 2096)},
                      {"HUGE.ISO", facts(5000000000, 10, 10, 2010)},
                      {std::string(18, 'N'), facts(1, 6, 1, 1980)}});
  RunResult result =
      list_one_area({entry("TWELVECHARS1", "twelve"), entry("THIRTEENCHARS", "thirteen"),
                     entry("NINE.ZIP", "nine"), entry("TEN.ZIP", "ten"), entry("HUGE.ISO", "huge"),
                     // 18 bytes and no NUL: the name stops at its field.
                     entry(std::string(18, 'N') + "desc", "eighteen")},
                    disk);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(body_of(result), crlf("TWELVECHARS1 12-31-99         0  twelve\n"
                                  "THIRTEENCHARS 01-05-00         7  thirteen\n"
                                  "NINE.ZIP     07-04-13  123456789  nine\n"
                                  "TEN.ZIP      02-29-96  1234567890  ten\n"
                                  "HUGE.ISO     10-10-10  5000000000  huge\n" +
                                  std::string(18, 'N') + " 06-01-80         1  eighteen\n"));
  EXPECT_NE(result.listing.find(crlf(summary(6, 6358024687))), std::string::npos);
}

// The size as "% 9" puts it, at every number of digits where its column
// changes, and values no disk gives, in the date too, as printf writes them.
TEST(EntryLines, DateAndSizeAtTheirLimits) {
  struct Case {
    host::FileFacts facts;
    std::string columns;  // between the name's column and the description
  };
  const std::vector<Case> cases = {
      {facts(9, 1, 2, 2003), " 01-02-03         9 "},
      {facts(10, 1, 2, 2003), " 01-02-03        10 "},
      {facts(9999999, 1, 2, 2003), " 01-02-03   9999999 "},
      {facts(12345678, 1, 2, 2003), " 01-02-03  12345678 "},
      {facts(99999999, 1, 2, 2003), " 01-02-03  99999999 "},
      {facts(100000000, 1, 2, 2003), " 01-02-03  100000000 "},
      {facts(1234567890123456789, 1, 2, 2003), " 01-02-03  1234567890123456789 "},
      {facts(1, 12, 31, 1999), " 12-31-99         1 "},
      {facts(1, 0, 0, 2000), " 00-00-00         1 "},
      {facts(1, 99, 99, 1980), " 99-99-80         1 "},
      {facts(1, 1, 1, -1), " 01-01-99         1 "},
      {facts(1, 100, 7, 2001), " 100-07-01         1 "},
      {facts(1, 7, -1, 2001), " 07--1-01         1 "},
      {facts(-5, 1, 2, 2003), " 01-02-03        -5 "},
      {facts(-123456789, 1, 2, 2003), " 01-02-03 -123456789 "},
  };
  std::map<std::string, host::FileFacts> table;
  std::vector<boardgen::Entry> entries;
  std::string expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string name = "F" + std::to_string(i) + ".ZIP";
    table[name] = cases[i].facts;
    entries.push_back(entry(name, "d"));
    expected += name + std::string(12 - name.size(), ' ') + cases[i].columns + " d\n";
  }
  FakeFactsDisk disk(table);
  RunResult result = list_one_area(entries, disk);
  EXPECT_EQ(body_of(result), crlf(expected));
}

// A name's bytes are written as they are, a line feed as CR LF like
// everywhere, and the name is padded by its length in bytes.
TEST(EntryLines, NameBytesAsTheyAreWithLineFeedsAsCrLf) {
  std::string odd = "T\tX\x81\xff\r";
  FakeFactsDisk disk({{"A\nB.ZIP", facts(5, 1, 2, 2003)}, {odd, facts(6, 1, 2, 2003)}});
  RunResult result = list_one_area({entry("A\nB.ZIP", "ab"), entry(odd, "odd"), entry("\n", "lf"),
                                    entry(std::string(18, '\n'), "x")},
                                   disk);
  EXPECT_EQ(body_of(result), crlf("A\nB.ZIP      01-02-03         5  ab\n" + odd +
                                  "       01-02-03         6  odd\n"
                                  "\n            01-01-80 <OFFLINE>  lf\n" +
                                  std::string(18, '\n') + " 01-01-80 <OFFLINE>  x\n"));
}

TEST(EntryLines, EmptyDescriptionsEndAfterTheSizeOrMarker) {
  FakeFactsDisk disk({{"FOUND.ZIP", facts(64, 3, 7, 2001)}});
  RunResult result = list_one_area({entry("FOUND.ZIP", ""), entry("GONE.ZIP", "   ")}, disk);
  EXPECT_EQ(body_of(result), crlf("FOUND.ZIP    03-07-01        64 \n"
                                  "GONE.ZIP     01-01-80 <OFFLINE> \n"));
}

TEST(EntryLines, FirstWordOfFortyStandsBelowTheEntryLine) {
  FakeFactsDisk disk({{"A.ZIP", facts(1, 1, 1, 2001)}});
  std::string word(40, 'w');
  RunResult result = list_one_area({entry("A.ZIP", word + " next")}, disk);
  std::string indent(32, ' ');
  EXPECT_EQ(body_of(result), crlf("A.ZIP        01-01-01         1 \n" + indent + " " + word +
                                  "\n" + indent + " next\n"));
}

TEST(EntryLines, PrivilegeIsTheHighByteOfTheWord) {
  FakeFactsDisk disk({});
  struct Case {
    std::uint16_t word;
    std::string user;
    bool listed;
  };
  for (const Case& c : {Case{0x00FF, "0", true}, Case{0x0100, "0", false}, Case{0x0100, "1", true},
                        Case{0xFF00, "254", false}, Case{0xFF00, "255", true},
                        Case{0x0A00, "10", true}, Case{0x0B00, "10", false}}) {
    SCOPED_TRACE(c.word);
    SCOPED_TRACE(c.user);
    RunResult result = list_one_area({{"X.ZIP", "x", c.word}}, disk, c.user);
    EXPECT_EQ(body_of(result), c.listed ? crlf("X.ZIP        01-01-80 <OFFLINE>  x\n") : "");
  }
}

TEST(EntryLines, NamesThatCouldLeaveTheAreaAreNeverLookedUp) {
  // The table would answer for every one of these names; none may be asked.
  std::map<std::string, host::FileFacts> table;
  std::vector<boardgen::Entry> entries;
  std::string expected;
  for (std::string name :
       {"", ".", "..", "..\\CONFIG.BBS", "../CONFIG.BBS", "SUB\\FILE", "/etc/passwd", "C:\\X"}) {
    table[name] = facts(99, 1, 1, 2001);
    entries.push_back(entry(name, "d"));
    expected += name + std::string(name.size() < 12 ? 12 - name.size() : 0, ' ') +
                " 01-01-80 <OFFLINE>  d\n";
  }
  FakeFactsDisk disk(table);
  RunResult result = list_one_area(entries, disk);
  EXPECT_EQ(body_of(result), crlf(expected));
  EXPECT_NE(result.listing.find(crlf(summary(0, 0))), std::string::npos);
}

// A name or description ends at its field's first NUL: the bytes after
// it, separators and line feeds included, are no part of the entry. A
// name that fills its field ends with the field, whatever its last byte.
TEST(EntryLines, FieldsEndAtTheirFirstNulOrTheirWidth) {
  using namespace std::string_literals;
  const std::string slash_last = std::string(17, 'S') + "/";  // 18 bytes: no NUL
  const std::string backslash_first = "\\" + std::string(17, 'B');
  const std::string line_feed_last = std::string(17, 'L') + "\n";
  struct Case {
    std::string name;
    std::string description;
    std::string line;  // as written with "\n"
  };
  const std::vector<Case> cases = {
      {"A.ZIP\0/../X"s, "first\0 second"s, "A.ZIP        01-01-01         1  first\n"},
      {"B.ZIP\0\\"s, "\0hidden"s, "B.ZIP        01-01-01         2 \n"},
      {"C.ZIP\0\n"s, "c\0\nx"s, "C.ZIP        01-01-01         3  c\n"},
      {"...", "three dots name a file",
       "...          01-01-01         4  three dots name a file\n"},
      {".\0X"s, "dot", ".            01-01-80 <OFFLINE>  dot\n"},
      {"\0D.ZIP"s, "empty", "             01-01-80 <OFFLINE>  empty\n"},
      {slash_last, "s", slash_last + " 01-01-80 <OFFLINE>  s\n"},
      {backslash_first, "b", backslash_first + " 01-01-80 <OFFLINE>  b\n"},
      {line_feed_last, "l", line_feed_last + " 01-01-80 <OFFLINE>  l\n"},
      {std::string(12, '\xff'), "\xff\0\xff"s,
       std::string(12, '\xff') + " 01-01-01         5  \xff\n"},
  };
  // The table answers for the names as they would read without their NUL,
  // and for those that must never be asked.
  FakeFactsDisk disk({{"A.ZIP", facts(1, 1, 1, 2001)},
                      {"B.ZIP", facts(2, 1, 1, 2001)},
                      {"C.ZIP", facts(3, 1, 1, 2001)},
                      {"...", facts(4, 1, 1, 2001)},
                      {std::string(12, '\xff'), facts(5, 1, 1, 2001)},
                      {".", facts(99, 1, 1, 2001)},
                      {"", facts(99, 1, 1, 2001)},
                      {slash_last, facts(99, 1, 1, 2001)},
                      {backslash_first, facts(99, 1, 1, 2001)}});
  std::vector<boardgen::Entry> entries;
  std::string expected;
  for (const Case& c : cases) {
    entries.push_back(entry(c.name, c.description));
    expected += c.line;
  }
  RunResult result = list_one_area(entries, disk);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(body_of(result), crlf(expected));
  EXPECT_NE(result.listing.find(crlf(summary(5, 15))), std::string::npos);
}

TEST(EntryLines, TrailingPartRecordIsIgnored) {
  FakeFactsDisk disk({{"A.ZIP", facts(5, 1, 1, 2001)}});
  for (std::size_t part : {1, 18, 383}) {
    SCOPED_TRACE(part);
    std::string tail = boardgen::entry_record(entry("B.ZIP", "b")).substr(0, part);
    RunResult result = list_one_area({entry("A.ZIP", "a")}, disk, "0", tail);
    EXPECT_EQ(body_of(result), crlf("A.ZIP        01-01-01         5  a\n"));
  }
}

TEST(Tallies, AreaCountsRestartAndTotalsCarry) {
  TempBoard board;
  board.board("B", {{"One", "A1", 0}, {"Hidden", "A2", 99}, {"Two", "A3", 0}, {"Three", "A4", 0}});
  board.list("A1", {entry("X.ZIP", ""), entry("Y.ZIP", ""), entry("GONE.ZIP", "")});
  board.list("A3", {entry("X.ZIP", ""), entry("SECRET.ZIP", "", 50)});
  board.list("A4", {entry("GONE.ZIP", ""), entry("SECRET.ZIP", "", 50)});
  FakeFactsDisk disk({{"X.ZIP", facts(1000, 1, 1, 2001)},
                      {"Y.ZIP", facts(3000000000, 1, 1, 2001)},
                      {"SECRET.ZIP", facts(7, 1, 1, 2001)}});
  RunResult result = run_in(board.root(), {"OUT.TXT", "10"}, &disk);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.listing,
            crlf(header("B") + banner("One") + "X.ZIP        01-01-01      1000 \n" +
                 "Y.ZIP        01-01-01  3000000000 \n" + "GONE.ZIP     01-01-80 <OFFLINE> \n" +
                 summary(2, 3000001000) + banner("Two") + "X.ZIP        01-01-01      1000 \n" +
                 summary(1, 1000) + banner("Three") + "GONE.ZIP     01-01-80 <OFFLINE> \n" +
                 summary(0, 0) + closing_text(3, 3000002000)));
}

// A look-up that fails because the disk did is no offline file: the run
// stops there, naming the area directory as the board stores it, and the
// listing keeps every whole line before it.
TEST(EntryLines, FailedLookUpStopsTheRunAfterTheLinesBeforeIt) {
  TempBoard board;
  board.board("B", {{"One", "A1", 0}, {"Two", "FILES\\A2", 0}});
  board.list("A1", {entry("X.ZIP", "x")});
  board.list("FILES/A2", {entry("X.ZIP", ""), entry("BAD.ZIP", "bad"), entry("Y.ZIP", "")});
  FakeFactsDisk disk({{"X.ZIP", facts(10, 1, 1, 2001)}, {"Y.ZIP", facts(20, 1, 1, 2001)}});
  disk.fail_look_up("BAD.ZIP");
  RunResult result = run_in(board.root(), {"OUT.TXT", "10"}, &disk);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nUnable to read FILES\\A2\n\n");
  EXPECT_EQ(result.listing,
            crlf(header("B") + banner("One") + "X.ZIP        01-01-01        10  x\n" +
                 summary(1, 10) + banner("Two") + "X.ZIP        01-01-01        10 \n"));
}

}  // namespace
