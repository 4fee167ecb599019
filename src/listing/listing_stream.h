// The listing as it is written: a buffered byte stream in which every line
// break is stored as CR LF. A failed write stops the run with the
// "Unable to write" message.
#pragma once

#include <cstddef>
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

  void flush();
  void close();  // flushes and closes; the stream is then finished
  // Drops what is not yet written, closes the file and removes it.
  void remove();

  const std::string& output_name() const { return output_name_; }

 private:
  void store(const char* bytes, std::size_t size);  // raw bytes, no translation

  std::unique_ptr<host::OutputFile> file_;
  std::string output_name_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace listing
