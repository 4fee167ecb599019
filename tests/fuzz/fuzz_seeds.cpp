// fuzz_seeds DIR: writes the seed corpus of the fuzz target into DIR, one
// file per board: typical boards and the edge cases of the board's files
// (truncated records, fields without a NUL, privilege extremes, drive-letter
// and rooted paths, odd entry names, entry files that are not regular).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "board/layout.h"
#include "board_builder/board_builder.h"
#include "fuzz/fuzz_board.h"

using boardgen::entry;
using namespace fuzzboard;

namespace {

struct Seed {
  std::string name;
  Board board;
  // Bytes after the board, which the decoder leaves (the first of five has
  // its top bit set, which is no tag) and the fuzz target reads: the last
  // byte for look-up threads, large list files, an old listing and how it
  // is laid out; the four before it for a second run with a fault (see
  // run_fuzzer.cpp).
  std::string trailer = {};
};

// The size code matters only for a regular file; the other kinds are laid out without a size.
EntryFile file(std::string name, std::uint8_t size_code = 10, Kind kind = Kind::regular) {
  return {kind, size_code, std::move(name)};
}

// The area always has a regular list file, even with no entries. Seeds that need another kind
// change list_kind afterwards.
AreaDirectory area(std::string path, const std::vector<boardgen::Entry>& entries,
                   std::vector<EntryFile> files) {
  return {std::move(path), true, Kind::regular, boardgen::list_file(entries), std::move(files)};
}

// Two areas, one of them above the privilege of most seeds.
Board typical() {
  Board board;
  // 10 lies above the levels 0 and 5 of the areas below and under the 200 of the SYSOP area.
  board.privilege = "10";
  board.config = boardgen::config_file("Test Board");
  board.area_file = boardgen::area_file(
      {{"Utilities", "UTIL", 0}, {"Sysop only", "SYSOP", 200}, {"New uploads", "UPLOAD\\NEW", 5}});
  // Only two of the four entries get a file on disk, so the listing meets both present and absent
  // files.
  board.areas.push_back(area("UTIL",
                             {entry("ARCTOOL.ZIP",
                                    "Archive tool, version 2.1. Packs and unpacks "
                                    "archives with several compression methods."),
                              entry("README.TXT", "Read this first"), entry("NODESC.ZIP", ""),
                              entry("HIDDEN.ZIP", "for privilege 20", 20)},
                             {file("ARCTOOL.ZIP", 87), file("NODESC.ZIP", 64)}));
  board.areas.push_back(area("SYSOP", {entry("SECRET.ZIP", "sysop")}, {file("SECRET.ZIP")}));
  // The area file spells this path with a backslash and the directory is given with a slash; both
  // split into the same two components.
  board.areas.push_back(area("UPLOAD/NEW", {}, {}));
  return board;
}

// Only the area file and the privilege change. The directories of typical() stay, so records
// naming UTIL, SYSOP or UPLOAD\NEW still find something on disk.
Board with_area_file(std::string bytes, std::string privilege = "10") {
  Board board = typical();
  board.area_file = std::move(bytes);
  board.privilege = std::move(privilege);
  return board;
}

std::vector<Seed> seeds() {
  std::vector<Seed> all;
  all.push_back({"typical", typical()});

  std::string areas = typical().area_file;
  for (std::size_t cut : {0, 42, 43, 100, 165, 166, 169 + 42, 169 + 43, 169 + 164}) {
    all.push_back({"area-file-" + std::to_string(cut), with_area_file(areas.substr(0, cut))});
  }
  all.push_back({"area-fields-without-nul", with_area_file(boardgen::area_file(
                                                {{std::string(41, 'N'), std::string(61, 'P'), 0},
                                                 {std::string(41, 'M'), "UTIL", 0}}))});
  all.push_back(
      {"drive-letter-paths", with_area_file(boardgen::area_file({{"Utilities", "C:\\UTIL", 0},
                                                                 {"Uploads", "\\UPLOAD\\NEW", 0},
                                                                 {"Mixed", "c:/upload\\new/", 0},
                                                                 {"Lower", "util", 0}}))});
  // Only a letter before ':' is a drive: "`:" is a directory of its own,
  // so UTIL's list file is no board file here and the listing may replace
  // it, while the list file under "`:" is one.
  for (bool named_by_the_area_file : {false, true}) {
    Board board = with_area_file(boardgen::area_file({{"Utilities", "`:\\UTIL", 0}}));
    AreaDirectory punctuation = area("`:\\UTIL", {entry("A.ZIP", "under `:")}, {file("A.ZIP")});
    if (named_by_the_area_file) {
      board.areas.insert(board.areas.begin(), punctuation);
    } else {
      board.areas.push_back(punctuation);
    }
    board.output = Output::first_list;
    all.push_back({std::string("punctuation-before-colon-") +
                       (named_by_the_area_file ? "list-file" : "other-file"),
                   board});
  }
  all.push_back({"missing-list-file", with_area_file(boardgen::area_file(
                                          {{"Utilities", "UTIL", 0}, {"Nowhere", "NOWHERE", 0}}))});

  for (const char* privilege :
       {"-1", "0", "255", "256", "-2147483648", "2147483647", "99999999999999", " +7", "abc", ""}) {
    Board board = typical();
    board.privilege = privilege;
    all.push_back({std::string("privilege-") + (privilege[0] ? privilege : "empty"), board});
  }

  Board config = typical();
  config.config = boardgen::config_file(std::string(61, 'B'));
  all.push_back({"board-name-without-nul", config});
  for (std::size_t cut : {0, 596, 597, 620, 657, 658}) {
    Board board = typical();
    board.config = board.config.substr(0, cut);
    all.push_back({"config-" + std::to_string(cut), board});
  }

  Board names = typical();
  names.areas[0] = area("UTIL",
                        {entry(std::string(18, 'X'), "eighteen bytes, no NUL"),
                         entry(std::string(17, 'Y'), "17"),
                         entry("", "empty name"),
                         entry(".", "dot"),
                         entry("..", "dot dot"),
                         entry("SUB\\FILE.ZIP", "backslash"),
                         entry("SUB/FILE.ZIP", "slash"),
                         entry("lower.zip", "other spelling on disk"),
                         entry("SP ACE.ZIP", "space"),
                         entry("\xE9\xF1\xFF.ZIP", "high bytes"),
                         entry("WORD", std::string(344, 'w')),
                         {"PRIV.ZIP", "low byte only", 0x00FF},
                         {"TOP.ZIP", "privilege 255", 0xFF00}},
                        {file(std::string(18, 'X')), file(std::string(17, 'Y')), file("LOWER.ZIP"),
                         file("SP ACE.ZIP"), file("\xE9\xF1\xFF.ZIP"),
                         file("SUB", 0, Kind::directory), file("PRIV.ZIP"), file("TOP.ZIP")});
  all.push_back({"odd-entry-names", names});

  Board kinds = typical();
  kinds.areas[0] = area(
      "UTIL",
      {entry("DIR.ZIP", "a directory"), entry("FIFO.ZIP", "a FIFO"),
       entry("DANGLING.ZIP", "dangling link"), entry("LOOP.ZIP", "link loop"),
       entry("LINK.ZIP", "link to a file"), entry("HUGE.ISO", "4 GiB sparse"),
       entry("BIG.ISO", "256 MiB sparse"), entry("ZERO.ZIP", "link to /dev/zero"),
       entry("MEM.ZIP", "link to /proc/self/mem"), entry("REAL.ZIP", "regular")},
      {file("REAL.ZIP", 99), file("DIR.ZIP", 0, Kind::directory), file("FIFO.ZIP", 0, Kind::fifo),
       file("DANGLING.ZIP", 0, Kind::dangling_link), file("LOOP.ZIP", 0, Kind::link_loop),
       file("LINK.ZIP", 0, Kind::link_to_regular), file("HUGE.ISO", 224), file("BIG.ISO", 220),
       file("ZERO.ZIP", 0, Kind::link_to_device), file("MEM.ZIP", 0, Kind::link_to_unreadable)});
  all.push_back({"entry-kinds", kinds});

  // An area whose names are all in lower case on disk, spelled in upper
  // case by its list file: each is tried in lower case first.
  Board lower = typical();
  lower.areas[0] = area("UTIL", {entry("ONE.ZIP", "one"), entry("TWO.ZIP", "two")},
                        {file("one.zip", 1), file("two.zip", 2), file("three.zip", 3)});
  all.push_back({"lower-case-on-disk", lower});

  for (Kind kind : {Kind::directory, Kind::fifo, Kind::dangling_link, Kind::link_loop,
                    Kind::link_to_device, Kind::link_to_unreadable}) {
    Board board = typical();
    board.areas[0].list_kind = kind;
    all.push_back({"list-file-kind-" + std::to_string(static_cast<int>(kind)), board});
  }
  for (Kind kind : {Kind::fifo, Kind::link_to_device, Kind::link_to_unreadable}) {
    std::string number = std::to_string(static_cast<int>(kind));
    Board config = typical();
    config.config_kind = kind;
    all.push_back({"config-kind-" + number, config});
    // Named like a board file, the outfile exists: the overwrite check
    // reads FILEAREA.BBS.
    Board area_file = typical();
    area_file.area_file_kind = kind;
    area_file.output = Output::config;
    all.push_back({"area-file-kind-" + number, area_file});
  }
  // One area directory laid out again and again: a FIFO of an earlier
  // layout stands where a later one puts a regular file, and where the
  // listing goes; as an area's list file it must be refused unopened.
  for (const char* listed : {"SYSOP", "OTHER"}) {
    Board board = with_area_file(boardgen::area_file({{"Sysop", listed, 0}}));
    board.areas.clear();
    AreaDirectory fifos = area("SYSOP", {}, {file("X.ZIP", 0, Kind::fifo)});
    fifos.list_kind = Kind::fifo;
    board.areas.push_back(fifos);
    board.areas.push_back(area("SYSOP", {entry("X.ZIP", "regular")}, {file("X.ZIP", 5)}));
    board.areas.push_back(area("SYSOP", {}, {file("L.ZIP", 0, Kind::link_to_regular)}));
    board.areas.push_back(area("SYSOP", {entry("X.ZIP", "again")}, {file("X.ZIP", 7)}));
    board.output = Output::first_list;
    all.push_back({std::string("same-directory-four-times-listed-as-") + listed, board});
  }
  Board truncated_list = typical();
  truncated_list.areas[0].list_bytes.resize(board::kEntryRecordSize * 2 - 1);
  all.push_back({"list-file-truncated", truncated_list});

  Board config_directory = typical();
  config_directory.config_is_directory = true;
  all.push_back({"config-directory", config_directory});
  Board no_config = typical();
  no_config.has_config = false;
  all.push_back({"config-missing", no_config});
  Board area_directory = typical();
  area_directory.area_file_is_directory = true;
  all.push_back({"area-file-directory", area_directory});
  Board no_area_file = typical();
  no_area_file.has_area_file = false;
  all.push_back({"area-file-missing", no_area_file});

  for (int output = 1; output < kOutputs; ++output) {
    Board board = typical();
    board.output = static_cast<Output>(output);
    all.push_back({"output-" + std::to_string(output), board});
  }

  // List files repeated to 256 KiB, for a listing past the writer's hand
  // over, over an old listing of two names with a leftover beside it: no
  // threads (0xFC % 4), large lists ((0xFC / 4) % 8 == 7), and the three
  // bits of the old listing all set.
  all.push_back({"large-over-an-old-listing-of-two-names", typical(), "\xFC"});

  // A second run with a fault, each reaching a step of replacing the
  // listing: {set-up, call, errno, nth or part, last byte}, in the numbers
  // of run_fuzzer.cpp and file_faults.h (set-ups 0 new, 1 new with a
  // leftover, 2 existing, 3 large, 4 of two names, 5 another owner's, 6
  // with a leftover, 7 with another user's file at the new file's name).
  struct Trial {
    const char* name;
    std::string bytes;
  };
  const Trial trials[] = {
      // The rename refused: the whole new file copied over the outfile.
      {"rename-refused", {'\x82', 8, 4, 0}},
      // Every rename refused, with room for 1.5 listings: the whole new
      // file gives its room back, and a second walk writes in place.
      {"rename-refused-room-for-one-and-a-half", {'\xE2', 0x10, 0, 0}},
      {"attribute-refused", {'\x85', 7, 6, 0}},
      // Both renames refused, the copy failing half-way over a large old
      // listing of large list files.
      {"copy-fails-half-way", {'\x83', 0x13, 2, 64}},
      // Another owner's listing whose owner the new file cannot have.
      {"owner-refused", {'\x85', 5, 6, 0}},
      // Room for 1.5 listings beside the old one: counted, then in place;
      // and the same with the board failing once the room ran out.
      {"no-room-beside", {'\xE2', 0, 0, 0}},
      {"no-room-beside-then-the-board-fails", {'\xEA', 0, 0, 0}},
      // No room can be set aside (counted from the free room), and the
      // board failing in the second walk, over the outfile.
      {"second-walk-board-fails", {'\x8C', 11, 7, 0}},
      // A full disk: no room even for the listing in place.
      {"full-disk", {'\x92', 0, 0, 0}},
      {"fsync-fails-new-outfile", {'\x80', 4, 2, 0}},
      {"fsync-fails", {'\x82', 4, 2, 0}},
      {"mode-refused", {'\x85', 6, 6, 0}},
      {"file-size-limit", {'\x82', 2, 3, 32}},
      {"write-interrupted", {'\x82', 2, 8, 16}},
      {"short-writes", {'\x84', 2, 14, '\xC8'}},
      {"leftover-cannot-be-removed", {'\x86', 9, 6, '\x80'}},
      {"new-file-cannot-be-removed", {'\x82', 0x19, 6, '\x80'}},
      {"others-file-at-the-new-name", {'\x87', 0, 0, 0}},
      {"leftover-of-a-new-outfile", {'\x81', 0, 0, 0}},
      {"close-fails-after-rename", {'\x82', 14, 2, 1}},
      {"cut-fails", {'\x84', 10, 2, 0}},
      {"lock-busy", {'\x82', 13, 11, 0}},
      {"no-locks", {'\x84', 13, 9, '\x80'}},
      {"new-file-cannot-be-made", {'\x82', 1, 10, 0}},
  };
  for (const Trial& trial : trials) {
    bool large = std::string(trial.name) == "copy-fails-half-way";
    all.push_back({std::string("fault-") + trial.name, typical(),
                   trial.bytes + std::string(1, large ? '\x1C' : '\0')});
  }
  return all;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  for (const Seed& seed : seeds()) {
    boardgen::write_file(std::filesystem::path(argv[1]) / seed.name,
                         encode(seed.board) + seed.trailer);
  }
  return 0;
}
