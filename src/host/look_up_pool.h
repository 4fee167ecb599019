// Looking up blocks of names ahead of the listing, on a small pool of
// worker threads, the same on every host: a host tells the pool how one
// name is answered in an area of its own kind (see LookUpHost), and
// worker_thread.h how a worker starts. Every thread of the program lives
// here, but for the thread that writes the listing on a POSIX host
// (posix/background_writes.h).
#pragma once

#include <time.h>

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "host/disk.h"
#include "host/resource_owner.h"
#include "host/worker_thread.h"

namespace host {

// An area directory as the look-ups of its blocks share it: each host
// makes its own kind, which its AnswerName takes back. The pool only keeps
// it alive while a block started in it is under way.
class LookUpArea {
 public:
  virtual ~LookUpArea() = default;
};

// True on a worker thread of a pool, false on the listing's thread.
bool on_worker_thread();

// What answering one name found, as a host tells the pool: the listing's
// answer, or that no descriptor was left to answer it. The pool answers
// such a name again with more (see LookUpPool); the listing never sees it.
enum class Answer { found, absent, failed, out_of_memory, out_of_descriptors };

inline Answer answer_of(LookUp look_up) {
  return static_cast<Answer>(static_cast<int>(look_up));
}
static_assert(static_cast<int>(Answer::found) == static_cast<int>(LookUp::found) &&
              static_cast<int>(Answer::absent) == static_cast<int>(LookUp::absent) &&
              static_cast<int>(Answer::failed) == static_cast<int>(LookUp::failed) &&
              static_cast<int>(Answer::out_of_memory) == static_cast<int>(LookUp::out_of_memory));

// The stamps of a found file, from which its local date is worked out,
// for a host whose dates are worked out apart from the look-ups.
struct FileStamps {
  bool has_birth;
  time_t birth;
  time_t modified;
};

// The look-up of one name in an area directory: for a found file its size
// and stamps.
using AnswerName = Answer (*)(LookUpArea& area, std::string_view name, FileFacts& facts,
                              FileStamps& stamps);
// A found file's local date.
using DateOf = LocalDate (*)(const FileStamps& stamps);

// How a host answers names on the pool's threads.
struct LookUpHost {
  AnswerName answer;
  // Null where `answer` fills in the date itself.
  DateOf date_of = nullptr;
  // Run on a worker thread as it ends, to give back what it held of its
  // own; null for nothing.
  void (*worker_ends)() = nullptr;
};

// How many worker threads a pool starts: `first` with its first block, and
// up to `most` once the look-ups are seen to wait (for a disk or a share)
// rather than compute: threads that wait take no CPU, and more look-ups
// under way at once is then what makes a run faster. With `first` 0 the
// listing's thread answers every look-up until they are seen to wait.
struct PoolSize {
  unsigned first;
  unsigned most;
};

// What a thread saw in one turn of look-ups: how many names it answered,
// how many of those took longer than an answer from memory does, and how
// often the thread gave up its CPU to wait meanwhile (a call that blocked),
// -1 where the host does not count that.
struct TurnSeen {
  std::size_t names;
  std::size_t slow;
  long waits;
};

// Whether the turn's look-ups waited for a disk or a share, which more
// threads would overlap: most were slow, and, where the host counts it,
// the thread blocked for them. A thread that was only preempted (the
// machine is busy) makes slow turns too, without blocking: more threads
// would only be preempted as well.
bool turn_waited(const TurnSeen& turn);

// The pool for `usable` CPUs, `by_quota` where a CPU quota caps them.
PoolSize pool_size_for(unsigned usable, bool by_quota);

// Answers started blocks on its worker threads, oldest block first, a few
// names at a time. The thread that waits for a block answers its names
// too, so with no worker threads every look-up runs on the calling thread,
// in order, as a plain loop would make them. Names are taken and answers
// counted in without a lock: threads that share one would wait for each
// other, and sleep, several times a block. Only idle workers sleep. While
// the look-ups are answered from memory they are woken once half the
// window has names left (or the thread that waits for a block finds names
// left); once look-ups are seen to wait, every block wakes one.
//
// The pool needs no descriptor and no memory that a run without it would
// not. Its workers are a part of the run's ResourceOwner, which gives them
// back (ends them), after the writer, where memory or descriptors run
// short. A name whose look-up ran short on a worker is answered again on
// the thread that finishes its block, once the owner has given something
// back; one that runs short on that thread has the owner give back a part
// and is answered again, until nothing is left to give back: then a name
// short of descriptors fails, as in a run without workers, and one short
// of memory is out of memory. Where the host works dates out apart
// (date_of), the thread that answers a block's last names works out the
// local dates of all its files: the POSIX C library converts a stamp under
// a lock of its own, which the threads would otherwise contend for on
// every file.
class LookUpPool : public Spare {
 public:
  // `owner` outlives the pool; it holds the workers while they run.
  LookUpPool(PoolSize size, LookUpHost host, ResourceOwner& owner);
  ~LookUpPool() override;
  LookUpPool(const LookUpPool&) = delete;
  LookUpPool& operator=(const LookUpPool&) = delete;

  // `area` may be null: then no name of the block is there. A block the
  // host answers from memory (`from_memory`: a few microseconds a name)
  // starts no worker: workers already there share its names, but starting
  // threads would cost more than they save.
  void start(LookUpBlock& block, std::shared_ptr<LookUpArea> area, bool from_memory = false);
  // Blocks are finished in the order they were started.
  void finish(LookUpBlock& block);

  // One name answered on the calling thread as a block's would be, for a
  // host's look_up; `area` may be null as for start.
  LookUp look_up(LookUpArea* area, std::string_view name, FileFacts& facts);

  // Other work, in pieces run side by side: the workers take pieces before
  // any names, and finish_task runs those of the task none has taken on
  // the calling thread. At most kTasksAtOnce tasks
  // are under way at a time, each finished by the thread that started it.
  static constexpr std::size_t kTasksAtOnce = 3;
  struct Task {
    void (*run)(void* argument, std::size_t piece) = nullptr;
    void* argument = nullptr;
    std::size_t pieces = 1;
    std::size_t taken = 0;  // guarded by the pool's lock
    std::size_t done = 0;
  };
  void start_task(Task& task);
  void finish_task(Task& task);

  // Whether worker threads answer blocks and tasks, rather than the
  // calling thread alone; only for the thread that starts blocks.
  bool has_workers() const { return !threads_.empty(); }
  // How many worker threads run; only for the thread that starts blocks.
  std::size_t worker_count() const { return threads_.size(); }

  // Ends every worker thread, so that their descriptors and stacks are
  // given back, and starts none again: from now on the calling thread
  // answers every look-up and runs every task. The pieces of a task under
  // way that no worker has taken are left to finish_task.
  void end_workers();

  // The owner's: ends the workers where there are any.
  bool give_back(Shortage shortage) override;

 private:
  // A started block. Its names are handed out through one word, so that
  // taking some costs a thread no lock: the block's serial (its number
  // among the blocks started, plus one), how many names it has and how
  // many are taken. A thread that read the word of a block finished since
  // cannot take from the next block in the slot, whose serial differs.
  struct Job {
    static constexpr int kSerialShift = 32;
    static constexpr int kCountShift = 16;
    static constexpr std::uint64_t kNamesMask = 0xffff;
    std::atomic<std::uint64_t> taken{0};
    std::atomic<std::size_t> done{0};  // names answered
    std::atomic<bool> dated{false};    // every answer is in, dates included
    // Written before the block is handed out, read by a thread only while
    // it holds names of the block, which cannot be finished until they are
    // answered.
    LookUpBlock* block = nullptr;
    std::shared_ptr<LookUpArea> area;
    FileStamps stamps[LookUpBlock::kCapacity];
    // Answered on a worker where memory or descriptors ran short, to be
    // answered again once the workers are given back: a bit a name.
    static constexpr std::size_t kAgainWords = LookUpBlock::kCapacity / 64;
    std::atomic<std::uint64_t> again[kAgainWords];
    void answer_again_later(std::size_t name) {
      again[name / 64].fetch_or(std::uint64_t{1} << (name % 64), std::memory_order_relaxed);
    }
    bool to_answer_again(std::size_t name) const {
      return (again[name / 64].load(std::memory_order_relaxed) >> (name % 64)) & 1;
    }
  };

  static void run_worker(void* pool);
  void start_threads(unsigned count);
  void wake_one();
  void sleep_until_woken();
  void answer_again(Job& job);
  Task* task_with_pieces_left() const;
  void run_piece(std::unique_lock<std::mutex>& lock, Task& task);
  void work();
  static bool has_names_left(const Job& job, std::uint64_t serial);
  bool names_left() const;
  void blocks_under_way(std::uint64_t& oldest, std::uint64_t& published) const;
  std::size_t blocks_with_names_left() const;
  // Takes up to a turn of the job's names not yet taken: [from, to).
  bool take_names(Job& job, std::uint64_t serial, std::size_t& from, std::size_t& to);
  // Takes and answers a turn of names of the oldest blocks that have some
  // left; false when none has.
  bool answer_a_turn();
  void answer_names(Job& job, std::size_t from, std::size_t to);

  Answer answer_name(LookUpArea& area, std::string_view name, FileFacts& facts, FileStamps& stamps);
  LookUp answer_here(LookUpArea& area, std::string_view name, FileFacts& facts, FileStamps& stamps);
  void add_dates(Job& job);

  PoolSize size_;  // read and changed on the thread that starts blocks
  // Whether the thread that finishes blocks and tasks spins a little before
  // it sleeps for them: only where the workers have CPUs of their own.
  const bool spins_;
  LookUpHost host_;
  ResourceOwner& owner_;
  std::vector<WorkerThread> threads_;  // started with the first block

  // The ring of blocks: block number n (from 0) in jobs_[n % the ring's
  // size], with serial n + 1. Written by the thread that starts them.
  Job jobs_[kLookUpBlocksInFlight];
  std::atomic<std::uint64_t> oldest_{0};     // the first block not finished
  std::atomic<std::uint64_t> published_{0};  // blocks started
  std::atomic<bool> stopping_{false};
  // A worker's look-up ran out of memory: workers take no more names
  // until its block is answered again.
  std::atomic<bool> room_ran_short_{false};
  std::atomic<bool> waiting_seen_{false};  // the look-ups of some turn mostly waited
  std::atomic<bool> watch_turns_{false};   // the pool may still grow: turns are timed
  std::atomic<bool> task_waits_{false};    // a task has pieces no thread has taken

  std::mutex mutex_;                        // guards the members below
  std::condition_variable work_;            // a block was started, or the pool stops
  std::condition_variable answered_;        // a block's last answer came in, or a task's piece
  Task* tasks_[kTasksAtOnce] = {};          // started and not finished; null: a free slot
  bool ended_ = false;                      // end_workers was called: no worker starts again
  unsigned idle_ = 0;                       // workers waiting for work, not yet woken
  unsigned woken_ = 0;                      // workers woken that have not yet run
  std::atomic<unsigned> idle_seen_{0};      // idle_, to be read without the lock
  std::atomic<bool> listing_waits_{false};  // the thread that finishes blocks waits on answered_
};

// The pool of a run, from the CPUs this process may keep busy
// (cpus_for_look_ups, pool_size_for): none at first where that is one.
PoolSize default_pool_size();

}  // namespace host
