// Reading the board's records through the bounded field reader.
#include <gtest/gtest.h>

#include <cstring>

#include "board/layout.h"
#include "board/records.h"
#include "board_builder/board_builder.h"

namespace {

// A board file held in memory, handed out in pieces of `piece` bytes to
// show that short reads make no difference.
class MemoryBoardFile : public host::BoardFile {
 public:
  // `piece` must be above zero: with 0 each read would give no bytes, which looks like the end of
  // the file.
  MemoryBoardFile(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  bool read(unsigned char* buffer, std::size_t size, std::size_t& got) override {
    // The smallest of the three limits wins: the bytes asked for, the piece, and what is left.
    // With 100 asked, pieces of 5000 and 30 left, it gives 30. At the end it gives 0 and still
    // returns true, so the end is not reported as a failed read.
    got = std::min({size, piece_, bytes_.size() - at_});
    std::memcpy(buffer, bytes_.data() + at_, got);
    at_ += got;
    return true;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

TEST(TextField, StopsAtNulWidthOrEndOfRead) {
  // The NUL is at offset 3, and the bytes after it show whether a field wrongly reads on past it.
  const unsigned char record[] = {'x', 'A', 'B', '\0', 'C', 'D', 'E', 'F'};
  // Offset 1, width 5: the field covers offsets 1 to 5, but its text ends at the NUL after "AB".
  board::Field field{1, 5};
  EXPECT_EQ(board::text_field(record, sizeof record, field), "AB");
  board::Field no_nul{4, 3};
  EXPECT_EQ(board::text_field(record, sizeof record, no_nul), "CDE");
  // Only 6 bytes were read, so of the field's offsets 4 to 6 the last is out of reach and "CD"
  // remains. With 4 bytes read, the field starts just where the read ends and is empty.
  EXPECT_EQ(board::text_field(record, 6, no_nul), "CD");
  EXPECT_EQ(board::text_field(record, 4, no_nul), "");
  EXPECT_EQ(board::text_field(record, 0, field), "");
  board::Field nul_first{3, 4};
  EXPECT_EQ(board::text_field(record, sizeof record, nul_first), "");
}

TEST(ListEntries, ReadsWholeRecordsOnlyWithPrivilegeFromTheHighByte) {
  // The low byte of the privilege must not count: 0x00FF gives 0, 0x0100 gives 1 and 0xFF00 gives
  // 255. The third record's texts are longer than their fields, so they are cut and leave no room
  // for a NUL.
  std::string bytes = boardgen::list_file({{"ONE.ZIP", "first", 0x00FF},
                                           {"TWO.ZIP", "second", 0x0100},
                                           {std::string(20, 'N'), std::string(400, 'd'), 0xFF00}});
  // The extra bytes stay short of a whole record, so the reader must drop them and not return a
  // fourth entry.
  for (std::size_t extra : {0, 1, 383}) {
    for (std::size_t piece : {1, 100, 1 << 20}) {
      MemoryBoardFile file(bytes + std::string(extra, 'z'), piece);
      board::RecordReader reader(file, board::kEntryRecordSize, "LIST");
      board::ListEntry entry;
      ASSERT_TRUE(board::read_entry(reader, entry));
      EXPECT_EQ(entry.name, "ONE.ZIP");
      EXPECT_EQ(entry.description, "first");
      EXPECT_EQ(entry.privilege, 0);
      ASSERT_TRUE(board::read_entry(reader, entry));
      EXPECT_EQ(entry.privilege, 1);
      ASSERT_TRUE(board::read_entry(reader, entry));
      EXPECT_EQ(entry.name, std::string(18, 'N'));  // no NUL: the field's 18 bytes
      EXPECT_EQ(entry.description, std::string(344, 'd'));
      EXPECT_EQ(entry.privilege, 255);
      EXPECT_FALSE(board::read_entry(reader, entry));
      // Asked again after the end, the reader must go on answering false.
      EXPECT_FALSE(board::read_entry(reader, entry));
    }
  }
}

TEST(ListEntries, AdmittedEntriesSkipTheRecordsAboveThePrivilege) {
  // The high bytes are 5, 4, 255, 0 and 5, so a limit of 4 admits just the second and fourth
  // records. Hidden records come first, between and last, to cover a skip in each place.
  std::string bytes = boardgen::list_file({{"HIDDEN.ZIP", "h", 0x0500},
                                           {"ONE.ZIP", "first", 0x04FF},
                                           {"HIGH.ZIP", "x", 0xFF00},
                                           {"TWO.ZIP", "second", 0x0000},
                                           {"LAST.ZIP", "y", 0x0500}});
  MemoryBoardFile file(bytes + "part", 100);
  board::RecordReader reader(file, board::kEntryRecordSize, "LIST");
  board::ListEntry entry;
  ASSERT_TRUE(board::read_admitted_entry(reader, 4, entry));
  EXPECT_EQ(entry.name, "ONE.ZIP");
  EXPECT_EQ(entry.description, "first");
  EXPECT_EQ(entry.privilege, 4);
  ASSERT_TRUE(board::read_admitted_entry(reader, 4, entry));
  EXPECT_EQ(entry.name, "TWO.ZIP");
  EXPECT_EQ(entry.privilege, 0);
  EXPECT_FALSE(board::read_admitted_entry(reader, 4, entry));  // LAST.ZIP, then the part-record
  // A limit of 255 would admit LAST.ZIP, so false here shows that the records skipped by the call
  // before are used up and not offered again.
  EXPECT_FALSE(board::read_admitted_entry(reader, 255, entry));
}

TEST(AreaRecords, ManyRecordsAcrossReadBlocks) {
  std::vector<boardgen::Area> areas;
  // The remainder keeps the privilege within one byte: area 255 has 255, area 256 starts again at
  // 0.
  for (int i = 0; i < 2000; ++i)
    areas.push_back({"Area " + std::to_string(i), "P" + std::to_string(i), i % 256});
  // The file hands out at most 5000 bytes a read, so the 2000 records take many reads and their
  // order and contents must survive each seam.
  MemoryBoardFile file(boardgen::area_file(areas), 5000);
  board::RecordReader reader(file, board::kAreaRecordSize, "AREAS");
  board::AreaRecord area;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(board::read_area(reader, area));
    EXPECT_EQ(area.name, "Area " + std::to_string(i));
    // The builder was given only "P" and the number; the path read back also carries the list
    // file's name.
    EXPECT_EQ(area.list_path, "P" + std::to_string(i) + "\\KESTRANO.BBS");
    EXPECT_EQ(area.privilege, i % 256);
  }
  EXPECT_FALSE(board::read_area(reader, area));
}

}  // namespace
