// The listing's frame: header, banners, summaries, totals and the area walk.
#include <gtest/gtest.h>

#include "test_board.h"

using namespace testing_support;
using boardgen::Area;
using boardgen::entry;

namespace {

// The rule is 72 columns wide, so a centred area name starts at 36 less half its length, rounded
// down: "Area" at 34, "Second" at 33.
const std::string kDashes(72, '-');

// The leading newline is part of the listing, which opens with an empty line. A negative pad is
// clamped because std::string would take it as a huge unsigned count and throw.
std::string header(std::string_view name, int pad) {
  return "\n" + std::string(pad > 0 ? pad : 0, ' ') + "Program listing for " + std::string(name) +
         ".\n\n";
}

// Unlike header(), this does not clamp, so pad must not be negative. Callers pass 36 less half the
// name's length.
std::string banner(std::string_view name, int pad) {
  return kDashes + "\n" + std::string(pad, ' ') + std::string(name) + "\n" + kDashes + "\n";
}

// What follows a banner when the area's list is empty. The newline in front is the blank line that
// separates the banner, or the last entry, from the summary.
const std::string kEmptySummary =
    "\nFiles: 0                                                        Bytes: 0\n";

// Runs a whole board at privilege 20. The area at 50 leaves no trace, and the area with no files
// still gets its banner and a zero summary.
TEST(Frame, ReproducesTheExampleListing) {
  TempBoard board;
  board.board("Vazadozez Oruv Adir", {{"Utilities", "FILES\\UTIL", 10},
                                      {"Sysop Only", "FILES\\SYSOP", 50},
                                      {"New Uploads", "FILES\\NEW", 0}});
  board.list("FILES/UTIL",
             {entry("ARCTOOL.ZIP",
                    "Archive tool, version 2.1. Packs and unpacks archives with several "
                    "compression methods."),
              entry("README.TXT", "Read this first"), entry("NODESC.ZIP", "")});
  board.list("FILES/NEW", {});
  // README.TXT is left out on purpose: a listed file without facts shows as <OFFLINE> dated
  // 01-01-80 and stays out of the totals. That gives 2 files and 870 + 64 = 934 bytes.
  FakeFactsDisk disk(
      {{"ARCTOOL.ZIP", facts(870, 12, 31, 1995)}, {"NODESC.ZIP", facts(64, 3, 7, 2001)}});

  RunResult result = run_in(board.root(), {"ALLFILES.TXT", "20"}, &disk);

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.message, "");
  // The comparison is exact to the byte. The space after 64 on the NODESC.ZIP line belongs to the
  // expected text, though its description is empty, and no newline follows the last line. An
  // editor that strips trailing blanks would break the test.
  EXPECT_EQ(result.listing, crlf(R"(
                Program listing for Vazadozez Oruv Adir.

------------------------------------------------------------------------
                                Utilities
------------------------------------------------------------------------
ARCTOOL.ZIP  12-31-95       870  Archive tool, version 2.1. Packs and
                                 unpacks archives with several
                                 compression methods.
README.TXT   01-01-80 <OFFLINE>  Read this first
NODESC.ZIP   03-07-01        64 

Files: 2                                                      Bytes: 934
------------------------------------------------------------------------
                               New Uploads
------------------------------------------------------------------------

Files: 0                                                        Bytes: 0

------------------------------------------------------------------------
Total files: 2                                          Total bytes: 934
------------------------------------------------------------------------
               This file list created with DORVANEX v1.2)"));
}

// A board name and the number of spaces expected before "Program listing for".
struct HeaderCase {
  std::string name;
  int pad;
};

// GoogleTest prints a parameter as a dump of its bytes unless told how.
void PrintTo(const HeaderCase& header_case, std::ostream* out) {
  *out << "name length " << header_case.name.size() << ", pad " << header_case.pad;
}

class HeaderCentring : public ::testing::TestWithParam<HeaderCase> {};

// The board has no areas, so the closing text follows the header directly and only the padding can
// vary.
TEST_P(HeaderCentring, PadsByTwentyFiveLessHalfTheName) {
  TempBoard board;
  board.board(GetParam().name, {});
  RunResult result = run_in(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.listing, crlf(header(GetParam().name, GetParam().pad) + closing_text(0, 0)));
}

// Half the length is rounded down, so "" and "A" both give 25 and "AB" gives 24. Length 49 gives
// 25 - 24 = 1 and 50 gives 0; at 60 the sum would be -5, and the pad stays at 0.
INSTANTIATE_TEST_SUITE_P(
    Names, HeaderCentring,
    ::testing::Values(HeaderCase{"", 25}, HeaderCase{"A", 25}, HeaderCase{"AB", 24},
                      HeaderCase{std::string(49, 'n'), 1}, HeaderCase{std::string(50, 'n'), 0},
                      HeaderCase{std::string(51, 'n'), 0}, HeaderCase{std::string(60, 'n'), 0},
                      // A field with no NUL holds its whole width.
                      HeaderCase{std::string(61, 'n'), 0}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) {
      // GoogleTest needs test names that are unique and made of plain characters, so the length
      // stands in for the name. Two cases of equal length would clash.
      return "Length" + std::to_string(info.param.name.size());
    });

TEST(Frame, BoardNameLongerThanItsFieldIsCutAtTheField) {
  TempBoard board;
  std::string config = boardgen::config_file("");
  // The name field starts at byte 597 and holds 61 bytes. Writing 70 runs 9 bytes past its end,
  // and those must not reach the header.
  config.replace(597, 70, std::string(70, 'x'));
  board.write("CONFIG.BBS", config);
  board.write("FILEAREA.BBS", "");
  RunResult result = run_in(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.listing, crlf(header(std::string(61, 'x'), 0) + closing_text(0, 0)));
}

// A config file that ends early is no error; the name is whatever part of the field was read.
// Length 598 leaves one byte, "S", and 602 leaves five, "Short". At 597 or less the name is empty.
TEST(Frame, ShortConfigGivesTheBytesActuallyThere) {
  struct Case {
    std::size_t length;
    std::string name;
  };
  std::string config = boardgen::config_file("Short Board");
  for (const Case& c : {Case{0, ""}, Case{596, ""}, Case{597, ""}, Case{598, "S"},
                        Case{602, "Short"}, Case{608, "Short Board"}}) {
    SCOPED_TRACE(c.length);
    TempBoard board;
    board.write("CONFIG.BBS", config.substr(0, c.length));
    board.write("FILEAREA.BBS", "");
    RunResult result = run_in(board.root(), {"OUT.TXT", "0"});
    EXPECT_EQ(result.status, 0);
    // The cast keeps the subtraction signed, as size() is unsigned. "Short Board" has 11
    // characters, so its pad is 25 - 5 = 20.
    EXPECT_EQ(result.listing,
              crlf(header(c.name, 25 - static_cast<int>(c.name.size() / 2)) + closing_text(0, 0)));
  }
}

TEST(Frame, LineFeedsInNamesAreStoredAsCrLf) {
  TempBoard board;
  board.board("Two\nLines", {{"Area\nName", "A", 0}});
  board.list("A", {});
  RunResult result = run_in(board.root(), {"OUT.TXT", "0"});
  // The line feed counts as one character when centring, so both nine-character names lose 4: 25 -
  // 4 = 21 and 36 - 4 = 32.
  EXPECT_EQ(result.listing, crlf(header("Two\nLines", 21) + banner("Area\nName", 32) +
                                 kEmptySummary + closing_text(0, 0)));
}

// An area is admitted when its privilege is not above the user's. 255 against 254 shows that the
// stored value is not read as -1, which would be admitted. Text that is no number counts as 0, so
// "abc" opens area 0 but not area 1.
TEST(AreaWalk, AdmitsAreasByPrivilege) {
  struct Case {
    int area_privilege;
    std::string user_privilege;
    bool admitted;
  };
  for (const Case& c : {Case{0, "0", true}, Case{20, "20", true}, Case{21, "20", false},
                        Case{255, "254", false}, Case{255, "255", true}, Case{0, "-1", false},
                        Case{0, "abc", true}, Case{1, "abc", false}, Case{0, "-5", false}}) {
    SCOPED_TRACE(c.area_privilege);
    SCOPED_TRACE(c.user_privilege);
    TempBoard board;
    board.board("B", {{"Area", "A", c.area_privilege}});
    board.list("A", {});
    RunResult result = run_in(board.root(), {"OUT.TXT", c.user_privilege});
    // A refused area leaves neither banner nor summary, and the run still succeeds.
    std::string body = c.admitted ? banner("Area", 34) + kEmptySummary : "";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.listing, crlf(header("B", 25) + body + closing_text(0, 0)));
  }
}

// No list is written for NOWHERE. The privilege check must come before the list is opened, since a
// missing list in an admitted area ends the run with status 1.
TEST(AreaWalk, SkippedAreaNeedsNoListFile) {
  TempBoard board;
  board.board("B", {{"Hidden", "NOWHERE", 200}, {"Open", "A", 0}});
  board.list("A", {});
  RunResult result = run_in(board.root(), {"OUT.TXT", "10"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.listing,
            crlf(header("B", 25) + banner("Open", 34) + kEmptySummary + closing_text(0, 0)));
}

// A full record is 169 bytes, and a trailing piece counts as a record from 43 bytes on; at 42 it
// is dropped without an error. Both areas share the path A, so one list serves them.
TEST(AreaWalk, AreaFileLengthsDecideTheRecords) {
  std::string one = boardgen::area_record({"First", "A", 0});
  std::string two = boardgen::area_record({"Second", "A", 0});
  std::string first = banner("First", 34) + kEmptySummary;
  std::string second = banner("Second", 33) + kEmptySummary;
  struct Case {
    std::string bytes;
    std::string body;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{one.substr(0, 42), ""},
           // The whole name field makes a record: empty path, privilege -1.
           Case{one.substr(0, 43), first},
           Case{one, first},
           Case{one + two.substr(0, 42), first},
           Case{one + two.substr(0, 43), first + second},
           Case{one + two, first + second},
       }) {
    SCOPED_TRACE(c.bytes.size());
#ifdef _WIN32
    // A record cut before its path has the list path "\KESTRANO.BBS", which
    // names the root of the current drive here: only the POSIX mapping finds
    // it in the home directory.
    if (c.bytes.size() % 169 == 43) continue;
#endif
    TempBoard board;
    board.write("CONFIG.BBS", boardgen::config_file("B"));
    board.write("FILEAREA.BBS", c.bytes);
    board.list("A", {});
    board.list(".", {});  // "\KESTRANO.BBS", for the record cut before its path
    RunResult result = run_in(board.root(), {"OUT.TXT", "0"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.listing, crlf(header("B", 25) + c.body + closing_text(0, 0)));
  }
}

// The piece stops 4 bytes short of a full record. The missing privilege reads as -1, so user -1 is
// admitted and user -2 is not.
TEST(AreaWalk, TrailingPartRecordWithoutPrivilegeReadsAsMinusOne) {
  std::string part = boardgen::area_record({"Part", "A", 0}).substr(0, 165);
  for (const char* user : {"-1", "-2"}) {
    SCOPED_TRACE(user);
    TempBoard board;
    board.write("CONFIG.BBS", boardgen::config_file("B"));
    board.write("FILEAREA.BBS", part);
    board.list("A", {});
    RunResult result = run_in(board.root(), {"OUT.TXT", user});
    std::string body = std::string(user) == "-1" ? banner("Part", 34) + kEmptySummary : "";
    EXPECT_EQ(result.listing, crlf(header("B", 25) + body + closing_text(0, 0)));
  }
}

// The path field starts at byte 43, so 45 bytes leave two of it.
TEST(AreaWalk, PathCutShortByEndOfFileKeepsOnlyTheBytesRead) {
  // The second record's path field holds "AB" and then the file ends; the
  // first record's longer path must not show through.
  std::string bytes = boardgen::area_record({"First", "FIRSTLONGPATH", 0}) +
                      boardgen::area_record({"Second", "AB", 0}).substr(0, 45);
  TempBoard board;
  board.write("CONFIG.BBS", boardgen::config_file("B"));
  board.write("FILEAREA.BBS", bytes);
  // Only the first area gets a list. The second then fails, and the error message reveals the path
  // that was used: leftover bytes would show there, or would find the first area's list and let
  // the run succeed.
  board.list("FIRSTLONGPATH", {});
  RunResult result = run_in(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "\nAB\\KESTRANO.BBS not found!\n");
}

// Names hold up to 41 characters and paths up to 61, with no terminator needed. The run finds its
// list only if the path ends before "IGNORED", and the banner's pad is 36 - 20 = 16.
TEST(AreaWalk, FullWidthNamesAndPaths) {
  std::string name(41, 'N');
  std::string path(61, 'P');
  TempBoard board;
  board.board("B", {{name + "IGNORED", path + "IGNORED", 0}});
  board.list(path, {});
  RunResult result = run_in(board.root(), {"OUT.TXT", "0"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.listing,
            crlf(header("B", 25) + banner(name, 16) + kEmptySummary + closing_text(0, 0)));
}

}  // namespace
