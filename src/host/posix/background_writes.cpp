#include "host/posix/background_writes.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "host/resource_owner.h"
#include "host/worker_thread.h"

namespace host::posix {

namespace {

// The buffers the listing fills while the writer thread writes: while one
// is written, the others take what the listing makes meanwhile, so that
// the listing waits only where the file is written more slowly than it is
// made. Each write the thread makes is one whole buffer.
constexpr std::size_t kBuffers = 4;
constexpr std::size_t kBufferBytes = 256 * 1024;

// A writer thread that sleeps is woken once half the buffers wait for it,
// not for each: it writes a buffer several times faster than the listing
// fills one, so it would otherwise sleep after every buffer, and each
// wake-up costs the listing's thread a system call, and on a busy machine
// often its CPU (the woken thread preempts it) and a wait in the run queue
// to have it back. The other half is filled meanwhile: on a busy machine
// the woken writer waits about as long for a CPU as the listing takes to
// fill it (doc/benchmarks.md), so waking it later makes the listing wait.
constexpr std::size_t kBuffersToWakeFor = kBuffers / 2;

// What became of a buffer handed to the writer thread, which the
// listing's thread reads when the buffer comes back to it.
enum class Result {
  written,
  failed,         // the file took not all of it: "Unable to write"
  out_of_memory,  // writing it needed memory there was none of
  not_written,    // handed over after a buffer whose write failed
};

class BackgroundListing : public OutputFile, public Spare {
 public:
  explicit BackgroundListing(ResourceOwner& owner) : owner_(owner) {}
  ~BackgroundListing() override { write_here(); }

  // Maps the buffers and starts the writer thread, which then writes
  // `file`; false, with `file` left to the caller and nothing left of the
  // buffers or the thread, where one of them cannot be had.
  bool start(std::unique_ptr<ListingFile>& file) {
    void* memory = mmap(nullptr, kBuffers * kBufferBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    memory_ = static_cast<char*>(memory);
    for (std::size_t i = 0; i < kBuffers; ++i) buffers_[i].bytes = memory_ + i * kBufferBytes;
    // Signals that end the run are taken on the listing's thread (or a
    // look-up thread), never on this one: its mask is inherited from the
    // thread that starts it. Faults of its own are not blocked, nor the
    // two signals the run ignores, which blocking would leave pending.
    sigset_t blocked, before;
    sigfillset(&blocked);
    for (int signal_number :
         {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE, SIGXFSZ}) {
      sigdelset(&blocked, signal_number);
    }
    file_ = std::move(file);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    bool started = thread_.start(run_writer, this, "dorvanex-write");
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
      file = std::move(file_);
      munmap(memory_, kBuffers * kBufferBytes);
      memory_ = nullptr;
      return false;
    }
    running_ = true;
    owner_.hold(ResourceOwner::Part::writer, *this);
    return true;
  }

  bool write(const char* bytes, std::size_t size) override {
    if (failure_ != Result::written) return report();
    if (!running_) return file_->write(bytes, size);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      take_results();
    }
    if (failure_ != Result::written) return report();
    while (size > 0) {
      Buffer& buffer = buffers_[handed_ % kBuffers];
      std::size_t n = kBufferBytes - buffer.size;
      if (n > size) n = size;
      std::memcpy(buffer.bytes + buffer.size, bytes, n);
      buffer.size += n;
      bytes += n;
      size -= n;
      if (buffer.size == kBufferBytes) {
        hand_over();
        if (failure_ != Result::written) return report();
      }
    }
    return true;
  }

  // A write that failed in the background and was not yet reported makes
  // this a failed run, as it would have been had the write been made
  // here: the file is closed as after a failed run, with nothing more
  // written to it. A complete run then stops as that write would have
  // stopped it, also for want of memory; a failed run, which can no
  // longer say it ran out of memory, stops as for a failed write.
  Closed close(RunEnd end, std::string_view tail) override {
    write_here();
    if (end == RunEnd::made_a_board_file || failure_ == Result::written || reported_) {
      return file_->close(end, failure_ == Result::written ? tail : std::string_view());
    }
    reported_ = true;
    file_->close(RunEnd::failed, {});
    if (end == RunEnd::complete && failure_ == Result::out_of_memory) throw std::bad_alloc();
    return Closed::failed;
  }

  // The owner's, where memory runs short: the thread and its buffers go.
  // It holds no descriptor of its own.
  bool give_back(Shortage shortage) override {
    if (shortage != Shortage::memory || !running_) return false;
    write_here();
    return true;
  }

  // Hands over what the listing has left in its buffer, waits until the
  // writer thread has written all it was handed, and ends the thread,
  // giving back its stack and the buffers: from now on the listing's
  // writes are made on this thread.
  void write_here() {
    if (!running_) return;
    owner_.let_go(ResourceOwner::Part::writer);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (buffers_[handed_ % kBuffers].size > 0) ++handed_;
      stopping_ = true;
    }
    handed_over_.notify_one();
    thread_.join();
    running_ = false;
    take_results();
    munmap(memory_, kBuffers * kBufferBytes);
    memory_ = nullptr;
  }

 private:
  struct Buffer {
    char* bytes = nullptr;
    std::size_t size = 0;  // filled by the listing's thread
    Result result = Result::written;
  };

  static void run_writer(void* listing) { static_cast<BackgroundListing*>(listing)->write_all(); }

  // The writer thread: writes every buffer handed over, in order, until
  // asked to stop and none is left. After a failed write it writes
  // nothing more, as the listing would not have.
  void write_all() {
    bool failed = false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (written_ == handed_) {
        if (stopping_) return;
        asleep_ = true;
        handed_over_.wait(lock);
        asleep_ = false;
        continue;
      }
      Buffer& buffer = buffers_[written_ % kBuffers];
      lock.unlock();
      Result result = failed ? Result::not_written : write_buffer(buffer);
      failed = result != Result::written;
      lock.lock();
      buffer.result = result;
      ++written_;
      written_all_.notify_one();
    }
  }

  Result write_buffer(const Buffer& buffer) {
    try {
      if (!file_->write(buffer.bytes, buffer.size)) return Result::failed;
      file_->start_writeback();
      return Result::written;
    } catch (const std::bad_alloc&) {
      return Result::out_of_memory;
    }
  }

  // The full buffer goes to the writer thread; the next one is filled once
  // it is written. Its result is then taken with the others. A sleeping
  // writer is woken once enough buffers wait for it, and always before the
  // listing waits for one of them.
  void hand_over() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++handed_;
    if (asleep_ && handed_ - written_ >= kBuffersToWakeFor) {
      asleep_ = false;
      handed_over_.notify_one();
    }
    written_all_.wait(lock, [this] { return handed_ - written_ < kBuffers; });
    take_results();
    buffers_[handed_ % kBuffers].size = 0;
  }

  // The results of the buffers written since they were last taken: the
  // first that failed is the listing's failure. With the lock held, or
  // once the thread has ended.
  void take_results() const {
    for (; taken_ < written_; ++taken_) {
      Result result = buffers_[taken_ % kBuffers].result;
      if (failure_ == Result::written) failure_ = result;
    }
  }

  // The failure of a write, reported as the write itself reports it.
  bool report() {
    reported_ = true;
    if (failure_ == Result::out_of_memory) throw std::bad_alloc();
    return false;
  }

  ResourceOwner& owner_;
  std::unique_ptr<ListingFile> file_;
  WorkerThread thread_;
  bool running_ = false;      // the writer thread was started and not yet ended
  char* memory_ = nullptr;    // the buffers, mapped together
  Buffer buffers_[kBuffers];  // a ring: the listing fills buffers_[handed_ % kBuffers]

  // Guarded by the lock while the writer thread runs; `handed_` is changed
  // only by the listing's thread, `written_` only by the writer thread.
  mutable std::mutex mutex_;
  mutable std::condition_variable handed_over_;  // a buffer was handed over, or stop
  mutable std::condition_variable written_all_;  // a buffer was written
  std::size_t handed_ = 0;                       // buffers handed over, in all
  std::size_t written_ = 0;                      // of those, the ones done with
  bool stopping_ = false;
  bool asleep_ = false;  // the writer thread waits for buffers, not yet woken

  // The listing's thread's own.
  mutable std::size_t taken_ = 0;             // results taken
  mutable Result failure_ = Result::written;  // the first result that was no write
  bool reported_ = false;                     // failure_ was reported
};

}  // namespace

std::unique_ptr<OutputFile> write_in_background(std::unique_ptr<ListingFile> file,
                                                ResourceOwner& owner) {
  std::unique_ptr<BackgroundListing> listing(new (std::nothrow) BackgroundListing(owner));
  if (!listing || !listing->start(file)) return file;
  return listing;
}

}  // namespace host::posix
