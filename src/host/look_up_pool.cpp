#include "host/look_up_pool.h"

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
// thread has taken, not for every block: where the workers answer faster
// than the listing writes, they would otherwise sleep and wake again for
// each block, a few microseconds of CPU each time on both sides. The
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
// turn are counted from the turn's start.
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

// Called as a turn starts: counting costs a system call, so the waits are
// counted from the turn's start only after a slow turn (the next may make
// the pool grow), and otherwise, after a slow turn, since the thread last
// looked, which also counts the rare waits of the fast turns between and
// of waiting for work.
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

// The pool whose workers this thread started, while they run; and how
// many WorkersStay live on this thread.
thread_local LookUpPool* pool_with_workers = nullptr;
thread_local int workers_must_stay = 0;

std::new_handler handler_before_pools = nullptr;

// Called where an allocation fails, on any thread. On the thread that
// started the workers, ending them gives back their stacks and what they
// hold, and the allocation is tried again: the run then goes on as a run
// without workers, which needs less address space. Anywhere else the
// allocation fails as it would have.
void end_workers_for_room() {
  LookUpPool* pool = pool_with_workers;
  if (pool && workers_must_stay == 0) {
    pool->end_workers();
    return;
  }
  if (handler_before_pools) {
    handler_before_pools();
    return;
  }
  throw std::bad_alloc();
}

void install_room_handler() {
  static const bool installed = [] {
    handler_before_pools = std::set_new_handler(end_workers_for_room);
    return true;
  }();
  (void)installed;
}

}  // namespace

bool on_worker_thread() {
  return is_worker;
}

WorkersStay::WorkersStay() {
  ++workers_must_stay;
}

WorkersStay::~WorkersStay() {
  --workers_must_stay;
}

// The allocator is set up alike with and without workers, so that a run
// whose workers ended to make room goes on as a run that had none.
LookUpPool::LookUpPool(PoolSize size, LookUpHost host) : size_(size), host_(host) {
  share_one_allocation_pool();
}

LookUpPool::~LookUpPool() {
  end_workers();
}

void LookUpPool::end_workers() {
  if (pool_with_workers == this) pool_with_workers = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    ended_ = true;
    size_.first = size_.most = 0;
  }
  work_.notify_all();
  for (WorkerThread& thread : threads_) thread.join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
  room_ran_short_ = false;
  idle_ = 0;
}

void LookUpPool::run_worker(void* pool) {
  static_cast<LookUpPool*>(pool)->work();
}

// A thread that cannot be started leaves the pool as it is: the thread
// that waits for a block answers what no worker takes.
void LookUpPool::start_threads(unsigned count) {
  if (ended_) return;
  WorkersStay starting;  // the list of threads is being changed
  if (threads_.empty()) install_room_handler();
  threads_.reserve(size_.most);
  while (threads_.size() < count) {
    WorkerThread thread;
    if (!thread.start(run_worker, this)) break;
    threads_.push_back(thread);
  }
  if (!threads_.empty()) pool_with_workers = this;
  if (threads_.size() == count) return;
  std::lock_guard<std::mutex> lock(mutex_);
  size_.first = size_.most = static_cast<unsigned>(threads_.size());
}

// Whether an idle worker is there to be woken; it is counted off at
// once, so that no two wakers count on the same worker. Called with the
// lock held.
bool LookUpPool::take_idle_worker() {
  if (idle_ == 0) return false;
  --idle_;
  return true;
}

// Waking a thread costs the waker a system call of some microseconds: so
// a started block or task wakes one worker, and each worker that takes
// names or a piece while more are left wakes the next, so that the wake-ups
// are spread over the workers rather than made by the listing's thread,
// and only as many workers wake as find something to do.
bool LookUpPool::should_wake_another() {
  if (!is_worker) return false;
  bool more = (task_ && task_->taken < task_->pieces) || job_with_names_left();
  return more && take_idle_worker();
}

void LookUpPool::start(LookUpBlock& block, std::shared_ptr<LookUpArea> area, bool from_memory) {
  unsigned wanted = size_.first;
  std::unique_lock<std::mutex> lock(mutex_);
  if (waiting_seen_) wanted = size_.most;
  Job& job = jobs_[(first_ + started_) % kLookUpBlocksInFlight];
  job.block = &block;
  job.area = std::move(area);
  job.next = 0;
  job.done = 0;
  job.dated = false;
  job.again.reset();
  ++started_;
  if (block.count == 0) return;
  if (threads_.size() < wanted && !from_memory) {
    lock.unlock();
    start_threads(wanted);
    lock.lock();
  }
  bool wake = blocks_with_names_left() >= kBlocksToWakeFor && take_idle_worker();
  lock.unlock();
  if (wake) work_.notify_one();
}

void LookUpPool::finish(LookUpBlock& block) {
  std::shared_ptr<LookUpArea> area;  // let go of outside the lock
  std::unique_lock<std::mutex> lock(mutex_);
  Job& job = jobs_[first_];
  if (job.next < block.count && take_idle_worker()) {
    lock.unlock();
    work_.notify_one();
    lock.lock();
  }
  while (!job.dated && block.count > 0) {
    if (job.next < block.count) {
      answer_some(job, lock);
    } else {
      answered_.wait(lock);
    }
  }
  if (job.again.any()) {
    lock.unlock();
    answer_again(job);
    lock.lock();
  }
  area = std::move(job.area);
  job.block = nullptr;
  first_ = (first_ + 1) % kLookUpBlocksInFlight;
  --started_;
}

// The names answered while descriptors ran short, with the workers' own
// descriptors given back first, answered on this thread as a run without
// workers would answer them.
void LookUpPool::answer_again(Job& job) {
  end_workers();
  LookUpBlock& block = *job.block;
  for (std::size_t i = 0; i < block.count; ++i) {
    if (!job.again[i] || !job.area) continue;
    block.answers[i] = answer_name(*job.area, block.names[i], block.facts[i], job.stamps[i]);
    if (block.answers[i] == LookUp::short_of_descriptors) block.answers[i] = LookUp::failed;
    if (block.answers[i] == LookUp::found && host_.date_of) {
      block.facts[i].date = host_.date_of(job.stamps[i]);
    }
  }
  job.again.reset();
}

void LookUpPool::start_task(Task& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task.taken = 0;
    task.done = 0;
    task_ = &task;
  }
  if (threads_.size() < size_.first) start_threads(size_.first);
  std::unique_lock<std::mutex> lock(mutex_);
  bool wake = take_idle_worker();
  lock.unlock();
  if (wake) work_.notify_one();
}

void LookUpPool::finish_task(Task& task) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (task.taken < task.pieces) run_piece(lock);
  answered_.wait(lock, [&task] { return task.done == task.pieces; });
  task_ = nullptr;
}

// Called and returns with the lock held.
void LookUpPool::run_piece(std::unique_lock<std::mutex>& lock) {
  Task& task = *task_;
  std::size_t piece = task.taken++;
  bool wake = should_wake_another();
  lock.unlock();
  if (wake) work_.notify_one();
  task.run(task.argument, piece);
  lock.lock();
  if (++task.done == task.pieces) answered_.notify_all();
}

std::size_t LookUpPool::blocks_with_names_left() const {
  std::size_t blocks = 0;
  for (std::size_t i = 0; i < started_; ++i) {
    const Job& job = jobs_[(first_ + i) % kLookUpBlocksInFlight];
    if (job.next < job.block->count) ++blocks;
  }
  return blocks;
}

LookUpPool::Job* LookUpPool::job_with_names_left() {
  for (std::size_t i = 0; i < started_; ++i) {
    Job& job = jobs_[(first_ + i) % kLookUpBlocksInFlight];
    if (job.next < job.block->count) return &job;
  }
  return nullptr;
}

void LookUpPool::answer_some(Job& job, std::unique_lock<std::mutex>& lock) {
  LookUpBlock& block = *job.block;
  std::size_t from = job.next;
  std::size_t to = from + kNamesPerTurn < block.count ? from + kNamesPerTurn : block.count;
  job.next = to;
  LookUpArea* area = job.area.get();
  bool watch = !waiting_seen_ && size_.most > size_.first;
  // Only where workers hold descriptors of their own can a look-up that
  // found none left be answered again with more.
  bool may_answer_again = is_worker || !threads_.empty();
  bool wake = should_wake_another();
  lock.unlock();
  if (wake) work_.notify_one();
  std::size_t waited = 0;
  std::bitset<LookUpBlock::kCapacity> again;
  // One reading of the clock a look-up: each ends where the next begins.
  if (watch) look_at_waits_if_slow_before();
  auto began = watch ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  bool room_ran_short = false;
  for (std::size_t i = from; i < to; ++i) {
    block.answers[i] =
        area ? answer_name(*area, block.names[i], block.facts[i], job.stamps[i]) : LookUp::absent;
    bool out_of_memory = block.answers[i] == LookUp::out_of_memory;
    bool short_of_descriptors = block.answers[i] == LookUp::short_of_descriptors;
    if ((short_of_descriptors || out_of_memory) && may_answer_again) {
      again.set(i);
    } else if (short_of_descriptors) {
      block.answers[i] = LookUp::failed;  // as a run without workers meets it
    }
    room_ran_short = room_ran_short || (out_of_memory && may_answer_again);
    if (!watch) continue;
    auto ended = std::chrono::steady_clock::now();
    if (ended - began > kWaitingLookUp) ++waited;
    began = ended;
  }
  if (watch) waiting_turns = end_turn(to - from, waited) ? waiting_turns + 1 : 0;
  lock.lock();
  if (waiting_turns >= kWaitingTurns) waiting_seen_ = true;
  if (room_ran_short) room_ran_short_ = true;
  job.again |= again;
  job.done += to - from;
  if (job.done < block.count) return;
  lock.unlock();
  add_dates(job);
  lock.lock();
  job.dated = true;
  answered_.notify_all();
}

// Memory that runs out on a worker is reported when the listing reaches
// that name, as on the listing's own thread.
LookUp LookUpPool::answer_name(LookUpArea& area, std::string_view name, FileFacts& facts,
                               FileStamps& stamps) {
  try {
    return host_.answer(area, name, facts, stamps);
  } catch (const std::bad_alloc&) {
    return LookUp::out_of_memory;
  }
}

void LookUpPool::add_dates(Job& job) {
  if (!host_.date_of) return;
  LookUpBlock& block = *job.block;
  for (std::size_t i = 0; i < block.count; ++i) {
    if (block.answers[i] == LookUp::found) block.facts[i].date = host_.date_of(job.stamps[i]);
  }
}

// A worker ends once asked to, leaving the names it has not taken to the
// thread that waits for them.
void LookUpPool::work() {
  is_worker = true;
  waits_looked_at = thread_waits();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Job* job = nullptr;
    if (task_ && task_->taken < task_->pieces) {
      run_piece(lock);
    } else if (!room_ran_short_ && (job = job_with_names_left())) {
      answer_some(*job, lock);
    } else {
      ++idle_;  // the waker counts it off
      work_.wait(lock);
    }
  }
  lock.unlock();
  if (host_.worker_ends) host_.worker_ends();
}

// Measured on boards of 100k and 1M entries (see the README): look-ups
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
