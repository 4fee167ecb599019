// The listing as it is written: a buffered byte stream in which every line
// break is stored as CR LF. A failed write stops the run with the
// "Unable to write" message.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "host/disk.h"

namespace listing {

class ListingStream {
 public:
  ListingStream(std::unique_ptr<host::OutputFile> file, std::string_view output_name);
  ~ListingStream();  // drops unwritten bytes; the run calls close() or flush() first

  void put(std::string_view text);  // LF bytes become CR LF
  void put(char c);
  void spaces(int count);        // nothing when count <= 0
  void line(char c, int count);  // `count` copies of c
  // Bytes stored as they are: the caller has written its line breaks as CR LF.
  void put_bytes(const char* bytes, std::size_t size) { store(bytes, size); }

  // Writing in place, for the entry lines: room(size) returns where `size`
  // bytes (at most kLongestRoom) may be written in the buffer, writing out
  // a piece of it first when it lacks the room; commit(end) then keeps the
  // bytes written up to `end`, with their line breaks as CR LF.
  static constexpr std::size_t kLongestRoom = 4 * 1024;
  char* room(std::size_t size) {
    if (size > kBufferBytes - used_) write_out();
    return buffer_.get() + used_;
  }
  void commit(const char* end) { used_ = static_cast<std::size_t>(end - buffer_.get()); }

  // Copies the text to `at` as the stream stores it, each line feed as
  // CR LF, and returns the end; `has_line_feed` false copies it at once.
  static char* stored_text(char* at, const char* text, std::size_t size, bool has_line_feed) {
    if (!has_line_feed) {
      std::memcpy(at, text, size);
      return at + size;
    }
    for (const char* end = text + size; text != end; ++text) {
      if (*text == '\n') *at++ = '\r';
      *at++ = *text;
    }
    return at;
  }

  void flush();
  // Closes the file with what the stream holds; the stream is then
  // finished, but for a second walk the file asks for.
  void close();
  // Whether the last close() asked for the listing to be written again by
  // a second walk (host::Closed::walk_again): the stream then takes
  // that walk's bytes, and its close() ends it.
  bool take_second_walk();
  // After a failed run: an outfile the listing was to replace stays as it
  // was; else what the listing holds is written and kept.
  void close_failed_run();
  // Drops what is not yet written, closes the file and removes it.
  void remove();

  const std::string& output_name() const { return output_name_; }

 private:
  // The file is written in pieces of kWriteBytes, but for the last: the
  // buffer holds one room more than a piece, so that a room written in
  // place never has to be split.
  static constexpr std::size_t kWriteBytes = 64 * 1024;
  static constexpr std::size_t kBufferBytes = kWriteBytes + kLongestRoom;

  void store(const char* bytes, std::size_t size);  // raw bytes, no translation
  // Writes the first piece of the full buffer and keeps what follows it.
  void write_out();
  void write(const char* bytes, std::size_t size);
  std::string_view take_tail();

  std::unique_ptr<host::OutputFile> file_;
  std::string output_name_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  bool write_failed_ = false;  // nothing more is written
  bool walks_again_ = false;
};

}  // namespace listing
