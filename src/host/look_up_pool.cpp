#include "host/look_up_pool.h"

#include <cassert>
#include <chrono>
#include <new>

namespace host {

namespace {

// Names taken by a thread at a time: enough to keep the lock out of the
// way, few enough that the last names of a block are shared out too.
constexpr std::size_t kNamesPerTurn = 8;

// A look-up that takes longer than this waited for something: one that
// finds its answer in memory takes a few microseconds.
constexpr std::chrono::microseconds kWaitingLookUp{40};

// Idle workers are woken once this many started blocks have names no
// thread has taken, not for every block, while the look-ups are answered
// from memory: the workers then answer faster than the listing writes, and
// would otherwise sleep and wake again for each block, a few microseconds
// of CPU each time on both sides. The
// blocks answered meanwhile keep the listing busy for longer than a
// worker takes to wake, even on a busy machine; the listing wakes them
// itself when it reaches a block with names left.
constexpr std::size_t kBlocksToWakeFor = kLookUpBlocksInFlight / 2;

// Turns in a row, of one thread, in which most look-ups waited: a thread
// that lost its CPU for a while makes one such turn, a disk or a share that
// answers slowly makes them all.
constexpr int kWaitingTurns = 3;
thread_local int waiting_turns = 0;
// The thread's count of waits when it last looked (thread_waits), -1
// before it first did.
thread_local long waits_looked_at = -1;

// Whether the thread's last turn was slow: then the waits of its next
// turn are counted from the turn's start, and each of its look-ups is
// timed.
thread_local bool last_turn_slow = false;

// The waits since the thread last looked: 0 the first time, where the
// count may hold much else (the listing's thread has written and read
// files), -1 where the host does not count them.
long waits_since_last_look() {
  long now = thread_waits();
  if (now < 0) return -1;
  long since = waits_looked_at < 0 ? 0 : now - waits_looked_at;
  waits_looked_at = now;
  return since;
}

// Called as a turn starts. Counting costs a system call, so it is made
// here only after a slow turn, whose next turn may make the pool grow: the
// waits of that turn are then counted from its start. After a fast turn
// the count is left alone, and a slow turn's waits are counted since the
// thread last looked, which also takes in the rare waits of the fast turns
// between and of waiting for work.
void look_at_waits_if_slow_before() {
  if (last_turn_slow) waits_since_last_look();
}

bool end_turn(std::size_t names, std::size_t slow) {
  TurnSeen turn{names, slow, 0};
  last_turn_slow = 2 * slow > names;
  if (last_turn_slow) turn.waits = waits_since_last_look();
  return turn_waited(turn);
}

thread_local bool is_worker = false;

// How long the thread that finishes blocks spins before it sleeps for the
// answers still coming in, or for a task's last piece. It waits mostly for
// a few microseconds (the last turn of a block, the search for the next
// list file), where going to sleep and being woken costs both threads a
// system call, and on a busy machine the sleeper a wait in the run queue
// of about a millisecond before it has a CPU again.
constexpr std::chrono::microseconds kSpinBeforeSleeping{50};

void pause_a_moment() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `ready` or the time is up; true for ready.
template <class Ready>
bool spin_until(Ready ready) {
  auto until = std::chrono::steady_clock::now() + kSpinBeforeSleeping;
  while (!ready()) {
    for (int i = 0; i < 32; ++i) pause_a_moment();
    if (std::chrono::steady_clock::now() > until) return ready();
  }
  return true;
}

}  // namespace

bool on_worker_thread() {
  return is_worker;
}

// A pool that may grow watches its turns from the first, also where the
// listing's thread answers every name until then.
LookUpPool::LookUpPool(PoolSize size, LookUpHost host, ResourceOwner& owner)
    : size_(size), spins_(size.first > 0), host_(host), owner_(owner) {
  watch_turns_.store(size_.most > size_.first);
}

LookUpPool::~LookUpPool() {
  end_workers();
}

bool LookUpPool::give_back(Shortage) {
  if (threads_.empty()) return false;
  end_workers();
  return true;
}

void LookUpPool::end_workers() {
  owner_.let_go(ResourceOwner::Part::workers);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
    ended_ = true;
  }
  size_.first = size_.most = 0;
  watch_turns_.store(false);
  work_.notify_all();
  for (WorkerThread& thread : threads_) thread.join();
  // No worker starts again: the list's room goes too.
  std::vector<WorkerThread>().swap(threads_);
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_.store(false);
  room_ran_short_.store(false);
  idle_ = 0;
  woken_ = 0;
  idle_seen_.store(0);
}

void LookUpPool::run_worker(void* pool) {
  static_cast<LookUpPool*>(pool)->work();
}

// A thread that cannot be started, or no room for the list of threads,
// leaves the pool as it is: the thread that waits for a block answers what
// no worker takes.
void LookUpPool::start_threads(unsigned count) {
  if (ended_) return;
  bool room = true;
  try {
    ResourceOwner::NothingGivenBack changing_the_list_of_threads(owner_);
    threads_.reserve(size_.most);
  } catch (const std::bad_alloc&) {
    room = false;
  }
  watch_turns_.store(room && size_.most > count && !waiting_seen_.load());
  while (room && threads_.size() < count) {
    WorkerThread thread;
    if (!thread.start(run_worker, this)) break;
    threads_.push_back(thread);
  }
  if (!threads_.empty()) owner_.hold(ResourceOwner::Part::workers, *this);
  if (threads_.size() == count) return;
  size_.first = size_.most = static_cast<unsigned>(threads_.size());
  watch_turns_.store(false);
}

// Waking a thread costs the waker a system call of some microseconds, and
// taking the lock to do it would make the threads wait for each other: so
// only a thread that sees a worker idle takes it, and a worker that takes
// names while more are left wakes the next, so that the wake-ups are
// spread over the workers rather than made by the listing's thread, and
// only as many workers wake as find something to do. The one woken is
// counted off at once, so that no two wakers count on the same worker.
void LookUpPool::wake_one() {
  if (idle_seen_.load() == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (idle_ == 0) return;
  --idle_;
  ++woken_;
  idle_seen_.store(idle_);
  lock.unlock();
  work_.notify_one();
}

void LookUpPool::start(LookUpBlock& block, std::shared_ptr<LookUpArea> area, bool from_memory) {
  unsigned wanted = waiting_seen_.load(std::memory_order_relaxed) ? size_.most : size_.first;
  std::uint64_t number = published_.load(std::memory_order_relaxed);
  Job& job = jobs_[number % kLookUpBlocksInFlight];
  job.block = &block;
  job.area = std::move(area);
  for (std::atomic<std::uint64_t>& word : job.again) word.store(0, std::memory_order_relaxed);
  job.done.store(0, std::memory_order_relaxed);
  job.dated.store(block.count == 0, std::memory_order_relaxed);
  job.taken.store(((number + 1) << Job::kSerialShift) |
                      (static_cast<std::uint64_t>(block.count) << Job::kCountShift),
                  std::memory_order_release);
  published_.store(number + 1);
  if (block.count == 0) return;
  if (threads_.size() < wanted && !from_memory) start_threads(wanted);
  // Look-ups that wait for a disk or a share are what the run waits for:
  // then every block wakes a worker at once.
  std::size_t wake_for = waiting_seen_.load(std::memory_order_relaxed) ? 1 : kBlocksToWakeFor;
  if (blocks_with_names_left() >= wake_for) wake_one();
}

// The block is the oldest started: blocks are finished in order.
void LookUpPool::finish(LookUpBlock&) {
  std::uint64_t number = oldest_.load(std::memory_order_relaxed);
  Job& job = jobs_[number % kLookUpBlocksInFlight];
  std::size_t from = 0;
  std::size_t to = 0;
  if (!job.dated.load(std::memory_order_acquire) && has_names_left(job, number + 1)) wake_one();
  while (!job.dated.load(std::memory_order_acquire)) {
    if (take_names(job, number + 1, from, to)) {
      answer_names(job, from, to);
      continue;
    }
    // Every name is taken: their answers are coming in on other threads.
    // Meanwhile idle workers answer the next blocks.
    if (names_left()) wake_one();
    if (spins_ && spin_until([&job] { return job.dated.load(std::memory_order_acquire); })) break;
    std::unique_lock<std::mutex> lock(mutex_);
    listing_waits_.store(true);
    answered_.wait(lock, [&job] { return job.dated.load(); });
    listing_waits_.store(false);
  }
  bool again = false;
  for (const std::atomic<std::uint64_t>& word : job.again) again = again || word.load() != 0;
  if (again) answer_again(job);
  std::shared_ptr<LookUpArea> area = std::move(job.area);  // let go of last
  job.block = nullptr;
  oldest_.store(number + 1, std::memory_order_release);
}

// The names that ran short on a worker, answered on this thread as a run
// without workers would answer them, once the owner has given back the
// first of what it holds (the writer, where memory ran short, else the
// workers). Workers that remain take names again.
void LookUpPool::answer_again(Job& job) {
  owner_.give_back(room_ran_short_.load() ? Shortage::memory : Shortage::descriptors);
  room_ran_short_.store(false);
  LookUpBlock& block = *job.block;
  for (std::size_t i = 0; i < block.count; ++i) {
    if (!job.to_answer_again(i) || !job.area) continue;
    block.answers[i] = answer_here(*job.area, block.names[i], block.facts[i], job.stamps[i]);
    if (block.answers[i] == LookUp::found && host_.date_of) {
      block.facts[i].date = host_.date_of(job.stamps[i]);
    }
  }
}

void LookUpPool::start_task(Task& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task.taken = 0;
    task.done = 0;
    bool slotted = false;
    for (Task*& slot : tasks_) {
      if (slot) continue;
      slot = &task;
      slotted = true;
      break;
    }
    // One task too many has no slot for the workers to find it by: it is
    // left to finish_task on this thread, and the workers are not told
    // of pieces they could never take.
    assert(slotted && "more than kTasksAtOnce tasks under way");
    if (!slotted) return;
    if (task.pieces > 0) task_waits_.store(true);
  }
  if (threads_.size() < size_.first) start_threads(size_.first);
  wake_one();
}

void LookUpPool::finish_task(Task& task) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (task.taken < task.pieces) run_piece(lock, task);
  if (spins_ && task.done < task.pieces) {
    lock.unlock();
    spin_until([this, &task] {
      std::lock_guard<std::mutex> looking(mutex_);
      return task.done == task.pieces;
    });
    lock.lock();
  }
  answered_.wait(lock, [&task] { return task.done == task.pieces; });
  for (Task*& slot : tasks_) {
    if (slot == &task) slot = nullptr;
  }
}

// With the lock held: the oldest task under way with pieces no thread has
// taken, else null.
LookUpPool::Task* LookUpPool::task_with_pieces_left() const {
  for (Task* task : tasks_) {
    if (task && task->taken < task->pieces) return task;
  }
  return nullptr;
}

// Called and returns with the lock held.
void LookUpPool::run_piece(std::unique_lock<std::mutex>& lock, Task& task) {
  std::size_t piece = task.taken++;
  if (task.taken == task.pieces) task_waits_.store(task_with_pieces_left() != nullptr);
  bool more = task_waits_.load() || names_left();
  lock.unlock();
  if (is_worker && more) wake_one();
  task.run(task.argument, piece);
  lock.lock();
  if (++task.done == task.pieces) answered_.notify_all();
}

bool LookUpPool::has_names_left(const Job& job, std::uint64_t serial) {
  std::uint64_t word = job.taken.load(std::memory_order_acquire);
  return (word >> Job::kSerialShift) == serial &&
         (word & Job::kNamesMask) < ((word >> Job::kCountShift) & Job::kNamesMask);
}

// The blocks a thread looks at for names: those started and not finished,
// as far as it can tell; a stale `oldest` is cut to the ring's size. A slot
// whose block was finished holds none that is not taken, and the next block
// in it a serial of its own.
void LookUpPool::blocks_under_way(std::uint64_t& oldest, std::uint64_t& published) const {
  oldest = oldest_.load(std::memory_order_acquire);
  published = published_.load(std::memory_order_acquire);
  if (published - oldest > kLookUpBlocksInFlight) oldest = published - kLookUpBlocksInFlight;
}

std::size_t LookUpPool::blocks_with_names_left() const {
  std::uint64_t oldest = 0;
  std::uint64_t published = 0;
  blocks_under_way(oldest, published);
  std::size_t blocks = 0;
  for (std::uint64_t number = oldest; number < published; ++number) {
    if (has_names_left(jobs_[number % kLookUpBlocksInFlight], number + 1)) ++blocks;
  }
  return blocks;
}

bool LookUpPool::names_left() const {
  return blocks_with_names_left() > 0;
}

bool LookUpPool::take_names(Job& job, std::uint64_t serial, std::size_t& from, std::size_t& to) {
  std::uint64_t word = job.taken.load(std::memory_order_acquire);
  while (true) {
    if ((word >> Job::kSerialShift) != serial) return false;
    std::size_t next = static_cast<std::size_t>(word & Job::kNamesMask);
    std::size_t count = static_cast<std::size_t>((word >> Job::kCountShift) & Job::kNamesMask);
    if (next >= count) return false;
    std::size_t last = next + kNamesPerTurn < count ? next + kNamesPerTurn : count;
    std::uint64_t taken = (word & ~Job::kNamesMask) | last;
    if (job.taken.compare_exchange_weak(word, taken, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      from = next;
      to = last;
      return true;
    }
  }
}

// The oldest block with names left first, as the listing needs them.
bool LookUpPool::answer_a_turn() {
  std::uint64_t oldest = 0;
  std::uint64_t published = 0;
  blocks_under_way(oldest, published);
  for (std::uint64_t number = oldest; number < published; ++number) {
    Job& job = jobs_[number % kLookUpBlocksInFlight];
    std::size_t from = 0;
    std::size_t to = 0;
    if (!take_names(job, number + 1, from, to)) continue;
    if (names_left()) wake_one();
    answer_names(job, from, to);
    return true;
  }
  return false;
}

// Answers names the calling thread took. Once it has counted its answers
// in, the block may be finished at once: nothing of it is touched after,
// but by the thread whose answers were the last, which adds the dates.
void LookUpPool::answer_names(Job& job, std::size_t from, std::size_t to) {
  LookUpBlock& block = *job.block;
  std::size_t count = block.count;
  LookUpArea* area = job.area.get();
  bool watch = watch_turns_.load(std::memory_order_relaxed);
  std::size_t waited = 0;
  // After a slow turn, one reading of the clock a look-up: each ends where
  // the next begins. Otherwise the turn is timed as a whole, at a small
  // part of the cost, and it is taken for slow only where it took longer
  // than most of its look-ups waiting would take; its next turn then tells.
  bool time_each = watch && last_turn_slow;
  if (watch) look_at_waits_if_slow_before();
  auto turn_began =
      watch ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  auto began = turn_began;
  bool room_ran_short = false;
  for (std::size_t i = from; i < to; ++i) {
    if (!area) {
      block.answers[i] = LookUp::absent;
    } else if (!is_worker) {
      block.answers[i] = answer_here(*area, block.names[i], block.facts[i], job.stamps[i]);
    } else {
      Answer answer = answer_name(*area, block.names[i], block.facts[i], job.stamps[i]);
      bool short_of_room = answer == Answer::out_of_memory;
      if (short_of_room || answer == Answer::out_of_descriptors) {
        job.answer_again_later(i);
        block.answers[i] = LookUp::failed;  // until answered again
      } else {
        block.answers[i] = static_cast<LookUp>(answer);
      }
      room_ran_short = room_ran_short || short_of_room;
    }
    if (!time_each) continue;
    auto ended = std::chrono::steady_clock::now();
    if (ended - began > kWaitingLookUp) ++waited;
    began = ended;
  }
  if (watch && !time_each) {
    std::size_t most = (to - from) / 2 + 1;
    if (std::chrono::steady_clock::now() - turn_began > kWaitingLookUp * most) waited = to - from;
  }
  if (watch) {
    waiting_turns = end_turn(to - from, waited) ? waiting_turns + 1 : 0;
    if (waiting_turns >= kWaitingTurns) {
      waiting_seen_.store(true);
      watch_turns_.store(false);
    }
  }
  if (room_ran_short) room_ran_short_.store(true);
  if (job.done.fetch_add(to - from, std::memory_order_acq_rel) + (to - from) < count) return;
  add_dates(job);
  job.dated.store(true);
  if (!listing_waits_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  answered_.notify_all();
}

// Memory that runs out on a worker is reported when the listing reaches
// that name, as on the listing's own thread.
Answer LookUpPool::answer_name(LookUpArea& area, std::string_view name, FileFacts& facts,
                               FileStamps& stamps) {
  try {
    return host_.answer(area, name, facts, stamps);
  } catch (const std::bad_alloc&) {
    return Answer::out_of_memory;
  }
}

// A name answered on the run's thread, where a shortage is what the
// listing sees only once the owner has nothing left to give back: a name
// short of descriptors then fails, as in a run without workers.
LookUp LookUpPool::answer_here(LookUpArea& area, std::string_view name, FileFacts& facts,
                               FileStamps& stamps) {
  while (true) {
    Answer answer = answer_name(area, name, facts, stamps);
    if (answer == Answer::out_of_memory) {
      if (owner_.give_back(Shortage::memory)) continue;
      return LookUp::out_of_memory;
    }
    if (answer == Answer::out_of_descriptors) {
      if (owner_.give_back(Shortage::descriptors)) continue;
      return LookUp::failed;
    }
    return static_cast<LookUp>(answer);
  }
}

LookUp LookUpPool::look_up(LookUpArea* area, std::string_view name, FileFacts& facts) {
  if (!area) return LookUp::absent;
  FileStamps stamps;
  LookUp found = answer_here(*area, name, facts, stamps);
  if (found == LookUp::found && host_.date_of) facts.date = host_.date_of(stamps);
  return found;
}

void LookUpPool::add_dates(Job& job) {
  if (!host_.date_of) return;
  LookUpBlock& block = *job.block;
  for (std::size_t i = 0; i < block.count; ++i) {
    if (block.answers[i] == LookUp::found) block.facts[i].date = host_.date_of(job.stamps[i]);
  }
}

// A worker ends once asked to, leaving the names it has not taken to the
// thread that waits for them. Once a worker's look-up ran out of memory,
// workers take no more names, but for pieces of tasks, until its block is
// answered again.
void LookUpPool::work() {
  is_worker = true;
  waits_looked_at = thread_waits();
  while (!stopping_.load()) {
    if (task_waits_.load()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (Task* task = task_with_pieces_left()) run_piece(lock, *task);
      continue;
    }
    if (!room_ran_short_.load() && answer_a_turn()) continue;
    sleep_until_woken();
  }
  if (host_.worker_ends) host_.worker_ends();
}

// A worker says it is idle before it looks for work a last time, and a
// waker looks for idle workers after it made work: so one of the two
// always sees the other.
void LookUpPool::sleep_until_woken() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++idle_;
  idle_seen_.store(idle_);
  bool work = stopping_.load() || task_waits_.load() || (!room_ran_short_.load() && names_left());
  if (!work) work_.wait(lock);
  // Woken, or woken for nothing: either way no longer idle.
  if (woken_ > 0) {
    --woken_;
  } else {
    --idle_;
  }
  idle_seen_.store(idle_);
}

// Measured on boards of 100k and 1M entries (doc/look-ahead.md): look-ups
// answered from memory gain little beyond 8 threads beside the listing's
// own and lose when the threads outnumber the CPUs; on a share that takes
// 200 microseconds per request, 32 threads are about 3 times faster than 8,
// and more gain little. Threads that wait take no CPU, so the pool grows
// on one CPU too, once the look-ups are seen to wait. Under a CPU quota,
// though, they wait on every CPU of the mask at once, and the kernel's
// time for their requests counts against the quota: past 16 threads a CPU
// of quota the process is throttled (a quota of one CPU on that share:
// 1.0 s with 16 threads, 1.7 s with 32).
PoolSize pool_size_for(unsigned usable, bool by_quota) {
  constexpr unsigned kComputing = 8;
  constexpr unsigned kWaiting = 32;
  constexpr unsigned kWaitingForEachCpuOfQuota = 16;
  if (usable == 0) usable = 1;
  unsigned waiting = kWaiting;
  if (by_quota && usable * kWaitingForEachCpuOfQuota < waiting) {
    waiting = usable * kWaitingForEachCpuOfQuota;
  }
  return {usable - 1 < kComputing ? usable - 1 : kComputing, waiting};
}

PoolSize default_pool_size() {
  bool by_quota = false;
  unsigned usable = cpus_for_look_ups(by_quota);
  return pool_size_for(usable, by_quota);
}

// One slow name in a turn may be the scan of the area: most must be slow.
// Of those, at least half must have blocked where the host counts it.
bool turn_waited(const TurnSeen& turn) {
  if (turn.names == 0 || 2 * turn.slow <= turn.names) return false;
  if (turn.waits < 0) return true;
  return 2 * static_cast<std::size_t>(turn.waits) >= turn.slow;
}

}  // namespace host
