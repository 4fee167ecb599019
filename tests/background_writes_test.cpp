// The listing written in the background against the same listing written
// on the listing's own thread: a fake listing file fails a write at a
// chosen byte (or runs out of memory there), and may be slow, so that the
// listing runs ahead of the writer thread and meets the failure only when
// it closes. Whichever thread writes, the file must see the same bytes and
// be closed the same way, and the run must stop with the same message.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "failure/messages.h"
#include "host/posix/background_writes.h"
#include "listing/listing_stream.h"

namespace {

using namespace std::chrono_literals;

enum class Fault { none, fails, out_of_memory };

// What reached the fake file, kept beyond its life.
struct Seen {
  std::string bytes;
  std::string closed;  // the calls that ended it, in order
  bool written_after_failing = false;
};

class FakeListingFile : public host::posix::ListingFile {
 public:
  FakeListingFile(Seen& seen, Fault fault, std::size_t at, bool keeps_lines,
                  std::chrono::microseconds delay)
      : seen_(seen), fault_(fault), at_(at), keeps_lines_(keeps_lines), delay_(delay) {}
  ~FakeListingFile() override {
    if (seen_.closed.empty()) seen_.closed = "destroyed";
  }

  bool write(const char* bytes, std::size_t size) override {
    std::this_thread::sleep_for(delay_);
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
  std::chrono::microseconds delay_;
  bool failed_ = false;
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
             bool keeps_lines, std::chrono::microseconds delay) {
  Outcome outcome;
  auto fake = std::make_unique<FakeListingFile>(outcome.seen, fault, at, keeps_lines, delay);
  std::unique_ptr<host::OutputFile> file;
  if (in_background) {
    host::OutputFile* plain = fake.get();
    file = host::posix::write_in_background(std::move(fake));
    EXPECT_NE(file.get(), plain) << "no writer thread was started";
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
  // The writer's buffers are of 256 KiB, four of them; past 800,000 bytes
  // a slow writer has yet to write the buffer when the listing is done.
  const std::size_t kBuffer = 256 * 1024;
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
    Outcome alone = list(false, c.fault, c.at, c.another_failure, c.keeps_lines, 0us);
    EXPECT_FALSE(alone.seen.written_after_failing);
    // A writer as fast as the listing, and one slow enough for the listing
    // to fill every buffer and wait.
    for (std::chrono::microseconds delay : {0us, 3000us}) {
      SCOPED_TRACE(std::to_string(delay.count()) + " us a write");
      Outcome behind = list(true, c.fault, c.at, c.another_failure, c.keeps_lines, delay);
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
