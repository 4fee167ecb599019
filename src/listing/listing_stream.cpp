#include "listing/listing_stream.h"

#include <cstring>

#include "failure/messages.h"

namespace listing {

ListingStream::ListingStream(std::unique_ptr<host::OutputFile> file, std::string_view output_name)
    : file_(std::move(file)), output_name_(output_name), buffer_(new char[kBufferBytes]) {}

ListingStream::~ListingStream() = default;

void ListingStream::store(const char* bytes, std::size_t size) {
  // Nearly every piece fits in what is left of the buffer.
  if (size <= kBufferBytes - used_) {
    std::memcpy(buffer_.get() + used_, bytes, size);
    used_ += size;
    return;
  }
  while (size > 0) {
    if (used_ == kBufferBytes) write_out();
    std::size_t n = kBufferBytes - used_;
    if (n > size) n = size;
    std::memcpy(buffer_.get() + used_, bytes, n);
    used_ += n;
    bytes += n;
    size -= n;
  }
}

void ListingStream::put(std::string_view text) {
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      store(text.data(), text.size());
      return;
    }
    store(text.data(), lf);
    store("\r\n", 2);
    text.remove_prefix(lf + 1);
  }
}

void ListingStream::put(char c) {
  if (c == '\n') {
    store("\r\n", 2);
  } else if (used_ < kBufferBytes) {
    buffer_[used_++] = c;
  } else {
    store(&c, 1);
  }
}

void ListingStream::line(char c, int count) {
  if (c == '\n') {
    for (; count > 0; --count) store("\r\n", 2);
    return;
  }
  // Filled in pieces, as runs of padding are short but many.
  while (count > 0) {
    if (used_ == kBufferBytes) write_out();
    std::size_t n = kBufferBytes - used_;
    if (n > static_cast<std::size_t>(count)) n = static_cast<std::size_t>(count);
    std::memset(buffer_.get() + used_, c, n);
    used_ += n;
    count -= static_cast<int>(n);
  }
}

void ListingStream::spaces(int count) {
  line(' ', count);
}

void ListingStream::write_out() {
  write(buffer_.get(), kWriteBytes);
  used_ -= kWriteBytes;
  std::memmove(buffer_.get(), buffer_.get() + kWriteBytes, used_);
}

void ListingStream::flush() {
  std::size_t used = used_;
  used_ = 0;
  write(buffer_.get(), used);
}

void ListingStream::write(const char* bytes, std::size_t size) {
  if (!file_ || write_failed_ || size == 0) return;
  if (!file_->write(bytes, size)) {
    // The file is still closed as usual: it keeps what reached it.
    write_failed_ = true;
    failure::fail(failure::Message::CannotWrite, output_name_);
  }
}

// What the stream still holds goes with the close, for the file to write
// or drop as the run's end says; after a failed write nothing more is
// written.
std::string_view ListingStream::take_tail() {
  std::size_t used = used_;
  used_ = 0;
  if (write_failed_) return {};
  return std::string_view(buffer_.get(), used);
}

void ListingStream::close() {
  if (!file_) return;
  std::unique_ptr<host::OutputFile> file = std::move(file_);
  // A write that failed has ended the run already (write throws): a
  // stream is closed so only after every write reached its file.
  switch (file->close(host::RunEnd::complete, take_tail())) {
    case host::Closed::done:
      return;
    case host::Closed::walk_again:
      // The file is kept for the second walk, which writes the listing again.
      file_ = std::move(file);
      walks_again_ = true;
      return;
    case host::Closed::outfile_held:
      // As an outfile held from the start is refused: the old listing stays.
      failure::fail(failure::Message::CannotCreate, output_name_);
    case host::Closed::failed:
      break;
  }
  write_failed_ = true;
  failure::fail(failure::Message::CannotWrite, output_name_);
}

bool ListingStream::take_second_walk() {
  bool asked = walks_again_;
  walks_again_ = false;
  return asked;
}

void ListingStream::close_failed_run() {
  if (!file_) return;
  std::unique_ptr<host::OutputFile> file = std::move(file_);
  bool written_before = !write_failed_;
  host::Closed closed = file->close(host::RunEnd::failed, take_tail());
  if (closed == host::Closed::done || !written_before) return;
  if (closed == host::Closed::outfile_held) {
    failure::fail(failure::Message::CannotCreate, output_name_);
  }
  failure::fail(failure::Message::CannotWrite, output_name_);
}

void ListingStream::remove() {
  used_ = 0;
  if (!file_) return;
  std::unique_ptr<host::OutputFile> file = std::move(file_);
  file->close(host::RunEnd::made_a_board_file, {});
}

}  // namespace listing
