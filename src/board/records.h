// Readers of the board's files: the board name, the area records and the
// entry records of a list file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "host/disk.h"

namespace board {

// Reads fixed-size records from a board file in large blocks. A read
// error stops the run with "Unable to read" and the file's path as the
// board stores it, once the records read before it are used up.
class RecordReader {
 public:
  RecordReader(host::BoardFile& file, std::size_t record_size, std::string_view stored_path);
  // Reads `file` from its start in place of the file before, with the same
  // buffer: a new buffer for every list file would be new memory, whose
  // pages the first read of each file takes faults for.
  void start_file(host::BoardFile& file, std::string_view stored_path);
  // Points `record` at the next record and returns how many of its bytes
  // the file holds: the record size, fewer for a trailing part-record, or 0
  // once the file is used up.
  std::size_t next(const unsigned char*& record) {
    // Nearly every record is whole in the buffer already.
    if (end_ - start_ >= record_size_) {
      record = buffer_.get() + start_;
      start_ += record_size_;
      return record_size_;
    }
    return next_after_refill(record);
  }

 private:
  // The rest of next(), for a record not whole in the buffer: the buffer
  // is filled again first, unless the file is used up.
  std::size_t next_after_refill(const unsigned char*& record);
  void refill();

  host::BoardFile* file_;
  std::size_t record_size_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t capacity_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool failed_ = false;  // the reading ended with a read error
  std::string stored_path_;
};

// One area of FILEAREA.BBS, kept while its area is processed.
struct AreaRecord {
  std::string name;
  std::string path;
  int privilege = 0;      // 0-255, or -1 when the record ends before its privilege byte
  std::string list_path;  // path + "\KESTRANO.BBS"
};

// Reads the next area; false when no further area remains.
bool read_area(RecordReader& reader, AreaRecord& area);

// One record of a list file. The texts point into the reader's buffer and
// are valid until the next read.
struct ListEntry {
  std::string_view name;
  std::string_view description;
  int privilege = 0;  // 0-255: the high byte of the privilege word
};

// Reads the next entry; false at the end of the list (a trailing
// part-record is ignored).
bool read_entry(RecordReader& reader, ListEntry& entry);

// Reads on to the next entry that `user_privilege` admits; the texts of the
// records passed over are never taken out. False at the end of the list.
bool read_admitted_entry(RecordReader& reader, int user_privilege, ListEntry& entry);

// The board name stored in CONFIG.BBS; empty when the file ends before it.
// A read error stops the run with "Unable to read CONFIG.BBS".
std::string read_board_name(host::BoardFile& config);

}  // namespace board
