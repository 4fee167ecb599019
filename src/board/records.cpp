/*
 * Cuts board files into fixed-size records and turns them into area, entry and board-name values.
 * RecordReader hands out pointers into one buffer, refilled when less than a whole record is left.
 * An area's fields are copied out of it, while an entry's texts stay views that the next read may
 * overwrite.
 */
#include "board/records.h"

#include <cstring>
#include <limits>

#include "board/layout.h"
#include "failure/messages.h"

namespace board {

namespace {
constexpr std::size_t kBlockBytes = 128 * 1024;
}

RecordReader::RecordReader(host::BoardFile& file, std::size_t record_size,
                           std::string_view stored_path)
    : file_(&file),
      record_size_(record_size),
      capacity_((kBlockBytes / record_size + 1) * record_size),
      stored_path_(stored_path) {
  // The capacity is a whole number of records, at least one: 384-byte records give 341 + 1 of
  // them, 131328 bytes. Allocating in the initializer list would use capacity_ unset, as buffer_
  // is declared first.
  buffer_.reset(new unsigned char[capacity_]);
}

void RecordReader::start_file(host::BoardFile& file, std::string_view stored_path) {
  file_ = &file;
  start_ = 0;
  end_ = 0;
  at_end_ = false;
  failed_ = false;
  stored_path_.assign(stored_path);
}

void RecordReader::refill() {
  std::size_t left = end_ - start_;
  // A part-record left at the end moves to the front, so that its remaining bytes land right
  // behind it.
  if (left > 0 && start_ > 0) std::memmove(buffer_.get(), buffer_.get() + start_, left);
  start_ = 0;
  end_ = left;
  while (end_ < capacity_) {
    std::size_t got = 0;
    failed_ = !file_->read(buffer_.get() + end_, capacity_ - end_, got);
    end_ += got;
    // A short read just goes round again; only zero bytes or an error ends the file.
    if (failed_ || got == 0) {
      at_end_ = true;
      break;
    }
  }
}

std::size_t RecordReader::next_after_refill(const unsigned char*& record) {
  if (!at_end_) refill();
  std::size_t available = end_ - start_;
  // The records before the error were whole; what follows is unknown.
  if (available < record_size_ && failed_)
    failure::fail(failure::Message::CannotRead, stored_path_);
  if (available > record_size_) available = record_size_;
  record = buffer_.get() + start_;
  start_ += available;
  return available;
}

bool read_area(RecordReader& reader, AreaRecord& area) {
  const unsigned char* record = nullptr;
  std::size_t available = reader.next(record);
  // The record exists when its whole name field does.
  if (available < kAreaName.offset + kAreaName.width) return false;
  area.name = text_field(record, available, kAreaName);
  area.path = text_field(record, available, kAreaPath);
  // A record of 43 to 165 bytes still counts as an area, but gets -1 here.
  area.privilege = available > kAreaPrivilege.offset ? record[kAreaPrivilege.offset] : -1;
  area.list_path = area.path;
  area.list_path += '\\';
  area.list_path += kListFileName;
  return true;
}

bool read_entry(RecordReader& reader, ListEntry& entry) {
  // A privilege is one byte, at most 255, so this limit admits every entry.
  return read_admitted_entry(reader, std::numeric_limits<int>::max(), entry);
}

bool read_admitted_entry(RecordReader& reader, int user_privilege, ListEntry& entry) {
  const unsigned char* record = nullptr;
  do {
    if (reader.next(record) < kEntryRecordSize) return false;
    entry.privilege = record[kEntryPrivilegeWord.offset + 1];
  } while (entry.privilege > user_privilege);
  entry.name = text_field(record, kEntryRecordSize, kEntryName);
  entry.description = text_field(record, kEntryRecordSize, kEntryDescription);
  return true;
}

std::string read_board_name(host::BoardFile& config) {
  unsigned char bytes[kConfigBoardName.offset + kConfigBoardName.width];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    std::size_t n = 0;
    if (!config.read(bytes + got, sizeof bytes - got, n)) {
      failure::fail(failure::Message::CannotRead, kConfigFileName);
    }
    if (n == 0) break;
    got += n;
  }
  // A 600-byte file yields at most 3 characters of the name.
  return std::string(text_field(bytes, got, kConfigBoardName));
}

}  // namespace board
