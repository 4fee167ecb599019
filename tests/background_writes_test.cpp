// The listing written in the background against the same listing written
// on the listing's own thread: a fake listing file fails a write at a
// chosen byte (or runs out of memory there), and may be held back, so that
// the listing runs ahead of the writer thread and meets the failure only
// when it closes. Whichever thread writes, the file must see the same bytes
// and be closed the same way, and the run must stop with the same message.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "failure/messages.h"
#include "host/posix/background_writes.h"
#include "listing/listing_stream.h"

namespace {

enum class Fault { none, fails, out_of_memory };

// The writer thread's buffers: four of 256 KiB, each written whole.
constexpr std::size_t kBuffers = 4;
constexpr std::size_t kBuffer = 256 * 1024;

// A gate that holds the writer thread back: its write of buffer n waits
// until the listing has handed over buffer n + 3 (so that every buffer is
// full and the listing must wait for this one), or has stopped making
// lines. Without it the writer keeps pace with the listing.
class Pace {
 public:
  explicit Pace(bool held) : held_(held) {}
  void made(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    made_ += bytes;
    changed_.notify_all();
  }
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  void before_write(std::size_t buffer_number) {
    if (!held_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_ || made_ >= (buffer_number + kBuffers) * kBuffer; });
  }

 private:
  bool held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t made_ = 0;
  bool done_ = false;
};

// What reached the fake file, kept beyond its life.
struct Seen {
  std::string bytes;
  std::string closed;  // the calls that ended it, in order
  bool written_after_failing = false;
};

class FakeListingFile : public host::posix::ListingFile {
 public:
  FakeListingFile(Seen& seen, Fault fault, std::size_t at, bool keeps_lines, Pace& pace)
      : seen_(seen), fault_(fault), at_(at), keeps_lines_(keeps_lines), pace_(pace) {}
  ~FakeListingFile() override {
    if (seen_.closed.empty()) seen_.closed = "destroyed";
  }

  bool write(const char* bytes, std::size_t size) override {
    pace_.before_write(writes_++);
    if (failed_) seen_.written_after_failing = true;
    if (fault_ == Fault::none || seen_.bytes.size() + size <= at_) {
      seen_.bytes.append(bytes, size);
      return true;
    }
    seen_.bytes.append(bytes, at_ - seen_.bytes.size());
    failed_ = true;
    if (fault_ == Fault::out_of_memory) throw std::bad_alloc();
    return false;
  }
  // A failed run keeps what the stream still holds only where the file
  // keeps its lines.
  host::Closed close(host::RunEnd end, std::string_view tail) override {
    bool failed = end == host::RunEnd::failed;
    ended(failed ? "close_failed_run" : "close");
    if ((failed && !keeps_lines_) || tail.empty()) return host::Closed::done;
    return write(tail.data(), tail.size()) ? host::Closed::done : host::Closed::failed;
  }

 private:
  void ended(const char* how) {
    seen_.closed += seen_.closed.empty() ? how : std::string(" ") + how;
  }

  Seen& seen_;
  Fault fault_;
  std::size_t at_;
  bool keeps_lines_;
  Pace& pace_;
  std::size_t writes_ = 0;
  bool failed_ = false;
};

// Between the listing's stream and the background writes: tells the pace
// what the listing has made, a buffer's worth at a time, before handing it
// on, and when it stops.
class PacedListing : public host::OutputFile {
 public:
  PacedListing(std::unique_ptr<host::OutputFile> file, Pace& pace)
      : file_(std::move(file)), pace_(pace) {}
  bool write(const char* bytes, std::size_t size) override {
    while (size > 0) {
      std::size_t piece = std::min(size, kBuffer - made_ % kBuffer);
      made_ += piece;
      pace_.made(piece);
      if (!file_->write(bytes, piece)) return false;
      bytes += piece;
      size -= piece;
    }
    return true;
  }
  host::Closed close(host::RunEnd end, std::string_view tail) override {
    pace_.done();
    return file_->close(end, tail);
  }

 private:
  std::unique_ptr<host::OutputFile> file_;
  Pace& pace_;
  std::size_t made_ = 0;
};

struct Outcome {
  Seen seen;
  std::string message;  // the message the run stops with, "" for none
};

std::string message_of(const failure::Failure& failure) {
  std::string text = std::to_string(static_cast<int>(failure.message)) + " " + failure.subject;
  return text;
}

// Lines of 80 bytes: five buffers of the writer thread and then some,
// ending in a piece shorter than the listing's others.
constexpr std::size_t kLineBytes = 80;
constexpr std::size_t kListingBytes = 16500 * kLineBytes;

// Writes the listing through a stream as the run does, in pieces of a
// line or so, then closes it, or after `another_failure` (a list file
// missing, say) closes it as the run closes a failed run.
Outcome list(bool in_background, Fault fault, std::size_t at, bool another_failure,
             bool keeps_lines, bool writer_held_back) {
  Outcome outcome;
  host::ResourceOwner owner;
  Pace pace(writer_held_back);
  auto fake = std::make_unique<FakeListingFile>(outcome.seen, fault, at, keeps_lines, pace);
  std::unique_ptr<host::OutputFile> file;
  if (in_background) {
    host::OutputFile* plain = fake.get();
    file = host::posix::write_in_background(std::move(fake), owner);
    EXPECT_NE(file.get(), plain) << "no writer thread was started";
    file = std::make_unique<PacedListing>(std::move(file), pace);
  } else {
    file = std::move(fake);
  }
  {
    listing::ListingStream stream(std::move(file), "OUT.TXT");
    try {
      for (std::size_t made = 0; made < kListingBytes; made += kLineBytes) {
        // Stored with its line break as CR LF.
        std::string line(kLineBytes - 2, static_cast<char>('a' + made / kLineBytes % 26));
        stream.put(line + "\n");
      }
      if (another_failure) failure::fail(failure::Message::ListFileNotFound, "GONE");
      stream.close();
    } catch (const failure::Failure& failure) {
      outcome.message = message_of(failure);
    } catch (const std::bad_alloc&) {
      outcome.message = "out of memory";
    }
    if (!outcome.message.empty()) {
      try {
        stream.close_failed_run();
      } catch (const failure::Failure& failure) {
        outcome.message = message_of(failure);
      }
    }
  }
  return outcome;
}

// A write runs out of memory only while the listing is moved into its
// outfile, which a failed run then leaves as it was (its lines are not
// kept): so those cases keep no lines. Where the run failed otherwise
// before it met that, it can no longer stop for want of memory, and stops
// as for a failed write; whether it meets it before depends on the
// threads.
TEST(BackgroundWrites, FailuresEndTheRunAsOnTheListingsThread) {
  struct Case {
    const char* what;
    Fault fault;
    std::size_t at;
    bool another_failure;
    bool keeps_lines;
    bool or_as_failed_write = false;  // the other message the run may stop with in the background
  };
  // Past 800,000 bytes a writer held back has yet to write the buffer when
  // the listing is done.
  const std::size_t kLate = 1000000;
  const Case cases[] = {
      {"a whole listing", Fault::none, 0, false, true},
      {"a write fails in the first buffer", Fault::fails, 100, false, true},
      {"a write fails where a buffer ends", Fault::fails, kBuffer, false, true},
      {"a write fails just after a buffer", Fault::fails, kBuffer + 1, false, false},
      {"a write fails late", Fault::fails, kLate, false, true},
      {"the last write fails", Fault::fails, kListingBytes - 1, false, true},
      {"a write runs out of memory", Fault::out_of_memory, 300000, false, false},
      {"a write runs out of memory late", Fault::out_of_memory, kLate, false, false},
      {"a failed run that keeps its lines", Fault::none, 0, true, true},
      {"a failed run that keeps nothing", Fault::none, 0, true, false},
      {"a failed run after a failed write", Fault::fails, 100, true, false},
      {"a failed run after a late failed write, lines kept", Fault::fails, kLate, true, true},
      {"a failed run after a late failed write", Fault::fails, kLate, true, false},
      {"a failed run after running out of memory late", Fault::out_of_memory, kLate, true, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome alone = list(false, c.fault, c.at, c.another_failure, c.keeps_lines, false);
    EXPECT_FALSE(alone.seen.written_after_failing);
    // A writer as fast as the listing, and one held back until the listing
    // has filled every buffer and must wait.
    for (bool held_back : {false, true}) {
      SCOPED_TRACE(held_back ? "writer held back" : "writer at the listing's pace");
      Outcome behind = list(true, c.fault, c.at, c.another_failure, c.keeps_lines, held_back);
      if (c.or_as_failed_write && behind.message != alone.message) {
        EXPECT_EQ(behind.message, message_of({failure::Message::CannotWrite, "OUT.TXT"}));
      } else {
        EXPECT_EQ(behind.message, alone.message);
      }
      EXPECT_EQ(behind.seen.closed, alone.seen.closed);
      EXPECT_FALSE(behind.seen.written_after_failing);
      EXPECT_EQ(behind.seen.bytes.size(), alone.seen.bytes.size());
      EXPECT_TRUE(behind.seen.bytes == alone.seen.bytes) << "the bytes written differ";
    }
  }
}

}  // namespace
