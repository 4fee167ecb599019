// The look-up pool on its own, through its host seam: a fake host whose
// answers block until released, run short of descriptors or memory on a
// worker, sleep or spin, so that the pool's rules of order and fallback are
// forced rather than hoped for; and its sizing and growth rules as tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/look_up_pool.h"

namespace {

using host::LookUp;
using host::LookUpBlock;
using host::LookUpPool;
using host::PoolSize;

// --- Sizing and growth, as tables ---------------------------------------

TEST(LookUpPoolPolicy, SizeByCpusAndQuota) {
  struct Case {
    unsigned usable;
    bool by_quota;
    PoolSize expected;
  };
  const Case cases[] = {
      {1, false, {0, 32}},  {2, false, {1, 32}},  {4, false, {3, 32}}, {9, false, {8, 32}},
      {15, false, {8, 32}}, {64, false, {8, 32}}, {1, true, {0, 16}},  {2, true, {1, 32}},
      {3, true, {2, 32}},   {0, false, {0, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.usable) + " CPUs" + (c.by_quota ? " by quota" : ""));
    PoolSize size = host::pool_size_for(c.usable, c.by_quota);
    EXPECT_EQ(size.first, c.expected.first);
    EXPECT_EQ(size.most, c.expected.most);
  }
}

TEST(LookUpPoolPolicy, ATurnWaitedWhenMostLookUpsBlocked) {
  struct Case {
    host::TurnSeen turn;
    bool waited;
    const char* why;
  };
  const Case cases[] = {
      {{8, 0, 0}, false, "every look-up answered from memory"},
      {{8, 8, 8}, true, "every look-up blocked (a slow share)"},
      {{8, 8, 4}, true, "half of the slow ones blocked"},
      {{8, 8, 3}, false, "slow mostly without blocking"},
      {{8, 8, 0}, false, "slow without blocking: preempted on a busy machine"},
      {{8, 4, 4}, false, "only half slow: one may be the scan of the area"},
      {{8, 5, 3}, true, "most slow, most of those blocked"},
      {{8, 1, 1}, false, "one slow name"},
      {{8, 8, -1}, true, "a host that does not count waits: slow is waiting"},
      {{8, 2, -1}, false, "a host that does not count waits, few slow"},
      {{0, 0, 0}, false, "no names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(host::turn_waited(c.turn), c.waited);
  }
}

// --- A fake host --------------------------------------------------------

// Names are a letter and a number: the number is the file's size, the
// letter what its look-up does.
//   F found, A absent;
//   S on a worker runs short of descriptors (and fails), found elsewhere;
//   M on a worker runs out of memory, found elsewhere;
//   W waits until an R name has been answered, then found; R found;
//   Z sleeps (blocks) 200 microseconds, B spins as long; both found.
struct FakeArea : host::LookUpArea {
  static constexpr std::size_t kNumbers = 16384;
  std::atomic<int> answered[kNumbers] = {};
  std::atomic<bool> released{false};
  std::atomic<bool> gate_timed_out{false};
};

std::atomic<int> workers_ended{0};

void wait_for_release(FakeArea& area) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!area.released.load()) {
    if (std::chrono::steady_clock::now() > deadline) {
      area.gate_timed_out = true;
      return;
    }
    std::this_thread::yield();
  }
}

void spin(std::chrono::steady_clock::duration how_long) {
  auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) {
  }
}

host::Answer fake_answer(host::LookUpArea& base, std::string_view name, host::FileFacts& facts,
                         host::FileStamps& stamps) {
  FakeArea& area = static_cast<FakeArea&>(base);
  std::size_t number = std::stoul(std::string(name.substr(1)));
  area.answered[number]++;
  bool worker = host::on_worker_thread();
  switch (name[0]) {
    case 'A':
      return host::Answer::absent;
    case 'S':
      if (worker) return host::Answer::out_of_descriptors;
      break;
    case 'M':
      if (worker) throw std::bad_alloc();
      break;
    case 'W':
      wait_for_release(area);
      break;
    case 'R':
      area.released = true;
      break;
    case 'Z': {
      // Where the host's sleeps are coarser (some round 200 microseconds
      // down to none), the rest is spun: the look-up is slow either way.
      auto began = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      spin(std::chrono::microseconds(200) - (std::chrono::steady_clock::now() - began));
      break;
    }
    case 'B':
      spin(std::chrono::microseconds(200));
      break;
  }
  facts.size = static_cast<std::int64_t>(number);
  facts.date = {};
  // Who answered, for the date worked out apart.
  stamps = {worker, static_cast<time_t>(number), 0};
  return host::Answer::found;
}

// Day 2 for a file answered on a worker, day 1 for one answered on the
// thread that waited for it; the month is the size modulo 12, plus 1.
host::LocalDate fake_date(const host::FileStamps& stamps) {
  return {static_cast<int>(stamps.birth % 12) + 1, stamps.has_birth ? 2 : 1, 1995};
}

void fake_worker_ends() {
  ++workers_ended;
}

const host::LookUpHost kFakeHost{fake_answer, fake_date, fake_worker_ends};

// Names kept alive for the blocks that point into them.
struct Names {
  std::vector<std::string> all;
  void fill(LookUpBlock& block, const std::vector<std::string>& names) {
    block.count = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      all.push_back(names[i]);
      block.names[i] = all.back();
    }
  }
  Names() { all.reserve(1 << 16); }
};

std::vector<std::string> numbered(char letter, std::size_t from, std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(letter + std::to_string(from + i));
  return names;
}

// --- The pool through the fake host --------------------------------------

// Blocks of found and absent names, up to kLookUpBlocksInFlight under way
// at a time: every name is answered once, in its own block, with its own
// facts and date, whatever the number of workers.
TEST(LookUpPoolFake, EveryNameAnsweredOnceInItsBlock) {
  for (unsigned threads : {0u, 1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " workers");
    auto area = std::make_shared<FakeArea>();
    Names names;
    host::ResourceOwner owner;
    LookUpPool pool({threads, threads}, kFakeHost, owner);
    constexpr std::size_t kBlocks = 3 * host::kLookUpBlocksInFlight;
    LookUpBlock blocks[host::kLookUpBlocksInFlight];
    std::size_t started = 0;
    std::size_t finished = 0;
    auto start_next = [&] {
      LookUpBlock& block = blocks[started % host::kLookUpBlocksInFlight];
      // Sizes of blocks vary, an empty one among them.
      std::size_t count = started == 5 ? 0 : 1 + (started * 97) % LookUpBlock::kCapacity;
      std::vector<std::string> list;
      for (std::size_t i = 0; i < count; ++i) {
        std::size_t number = started * LookUpBlock::kCapacity + i;
        list.push_back((number % 3 == 0 ? "A" : "F") + std::to_string(number));
      }
      names.fill(block, list);
      pool.start(block, area);
      ++started;
    };
    while (started < host::kLookUpBlocksInFlight) start_next();
    while (finished < kBlocks) {
      LookUpBlock& block = blocks[finished % host::kLookUpBlocksInFlight];
      pool.finish(block);
      for (std::size_t i = 0; i < block.count; ++i) {
        std::size_t number = finished * LookUpBlock::kCapacity + i;
        ASSERT_EQ(block.names[i].substr(1), std::to_string(number));
        if (number % 3 == 0) {
          EXPECT_EQ(block.answers[i], LookUp::absent);
        } else {
          ASSERT_EQ(block.answers[i], LookUp::found);
          EXPECT_EQ(block.facts[i].size, static_cast<std::int64_t>(number));
          EXPECT_EQ(block.facts[i].date.month, static_cast<int>(number % 12) + 1);
        }
        EXPECT_EQ(area->answered[number].load(), 1) << block.names[i];
      }
      ++finished;
      if (started < kBlocks) start_next();
    }
    EXPECT_EQ(pool.worker_count(), threads);
  }
}

// The look-ahead overlaps: while a name of the oldest block is held up,
// other workers answer the block after it (whose first name lets the held
// one go), and the blocks are still finished in order.
TEST(LookUpPoolFake, LaterBlockAnsweredWhileTheOldestWaits) {
  for (unsigned threads : {2u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " workers");
    auto area = std::make_shared<FakeArea>();
    Names names;
    host::ResourceOwner owner;
    LookUpPool pool({threads, threads}, kFakeHost, owner);
    LookUpBlock oldest, next;
    std::vector<std::string> first = {"W0"};
    for (const std::string& name : numbered('F', 1, 40)) first.push_back(name);
    names.fill(oldest, first);
    std::vector<std::string> second = {"R100"};
    for (const std::string& name : numbered('F', 101, 40)) second.push_back(name);
    names.fill(next, second);
    pool.start(oldest, area);
    pool.start(next, area);
    pool.finish(oldest);
    EXPECT_FALSE(area->gate_timed_out.load()) << "no worker answered the next block meanwhile";
    EXPECT_EQ(oldest.answers[0], LookUp::found);
    EXPECT_EQ(oldest.facts[0].size, 0);
    pool.finish(next);
    for (std::size_t i = 0; i < next.count; ++i) EXPECT_EQ(next.answers[i], LookUp::found);
  }
}

// Where a worker's look-up runs short of descriptors or memory, the
// workers end (each giving back what it holds) and the name is answered
// again on the thread that waits for it, as a run without workers would
// answer it; from then on no worker starts again.
TEST(LookUpPoolFake, ShortOnAWorkerIsAnsweredAgainOnTheWaitingThread) {
  for (char letter : {'S', 'M'}) {
    SCOPED_TRACE(std::string(letter == 'S' ? "descriptors" : "memory") + " ran short");
    auto area = std::make_shared<FakeArea>();
    Names names;
    constexpr unsigned kThreads = 3;
    workers_ended = 0;
    host::ResourceOwner owner;
    LookUpPool pool({kThreads, kThreads}, kFakeHost, owner);
    LookUpBlock block;
    // The workers take every name: the waiting thread only starts them.
    std::vector<std::string> list = numbered('F', 0, 200);
    list[57] = letter + std::string("57");
    list[150] = letter + std::string("150");
    names.fill(block, list);
    pool.start(block, area);
    // Until a worker has tried the first short name: this thread takes no
    // name before it waits for the block.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (area->answered[57] == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    pool.finish(block);
    for (std::size_t i = 0; i < block.count; ++i) {
      EXPECT_EQ(block.answers[i], LookUp::found) << block.names[i];
    }
    EXPECT_EQ(block.facts[57].size, 57);
    EXPECT_EQ(block.facts[57].date.day, 1) << "its answer is the one made on this thread";
    EXPECT_EQ(area->answered[57].load(), 2) << "tried on a worker, then here";
    EXPECT_FALSE(pool.has_workers());
    EXPECT_EQ(workers_ended.load(), static_cast<int>(kThreads));
    // No worker starts again for the blocks after.
    LookUpBlock after;
    names.fill(after, numbered('F', 1000, 50));
    pool.start(after, area);
    pool.finish(after);
    EXPECT_EQ(pool.worker_count(), 0u);
    EXPECT_EQ(after.facts[0].date.day, 1) << "answered on a worker after they ended";
  }
}

// Without workers the waiting thread answers every name, in order, and
// a name that runs out of memory there is the run's failure, as in a
// plain walk.
TEST(LookUpPoolFake, WithoutWorkersOutOfMemoryIsTheAnswer) {
  auto area = std::make_shared<FakeArea>();
  Names names;
  host::LookUpHost host = kFakeHost;
  host.answer = [](host::LookUpArea&, std::string_view, host::FileFacts&,
                   host::FileStamps&) -> host::Answer { throw std::bad_alloc(); };
  host::ResourceOwner owner;
  LookUpPool pool({0, 0}, host, owner);
  LookUpBlock block;
  names.fill(block, numbered('F', 0, 20));
  pool.start(block, area);
  pool.finish(block);
  for (std::size_t i = 0; i < block.count; ++i) EXPECT_EQ(block.answers[i], LookUp::out_of_memory);
}

// A block answered from memory starts no worker.
TEST(LookUpPoolFake, BlockFromMemoryStartsNoWorker) {
  auto area = std::make_shared<FakeArea>();
  Names names;
  host::ResourceOwner owner;
  LookUpPool pool({4, 4}, kFakeHost, owner);
  LookUpBlock block;
  names.fill(block, numbered('F', 0, 100));
  pool.start(block, area, true);
  pool.finish(block);
  EXPECT_EQ(pool.worker_count(), 0u);
  EXPECT_EQ(block.answers[99], LookUp::found);
}

// The pool grows to its most threads once look-ups block (a disk, a
// share), and not for look-ups that are only slow for want of a CPU,
// which spinning stands for here: it blocks no more than a preempted
// thread does.
TEST(LookUpPoolFake, GrowsForLookUpsThatBlockOnly) {
  struct Case {
    char letter;
    bool grows;
  };
  // With no worker at first (one CPU), the listing's own look-ups are
  // what is watched.
  for (unsigned first : {0u, 1u}) {
    for (Case c : {Case{'Z', true}, Case{'B', false}}) {
      SCOPED_TRACE(std::string(c.letter == 'Z' ? "blocking look-ups" : "spinning look-ups") + ", " +
                   std::to_string(first) + " workers at first");
      if (!c.grows && host::thread_waits() < 0) {
        GTEST_SKIP() << "this host does not tell a wait from a preemption";
      }
      auto area = std::make_shared<FakeArea>();
      Names names;
      host::ResourceOwner owner;
      LookUpPool pool({first, 4}, kFakeHost, owner);
      LookUpBlock block;
      for (std::size_t round = 0; round < 6; ++round) {
        names.fill(block, numbered(c.letter, round * 64, 64));
        pool.start(block, area);
        pool.finish(block);
      }
      EXPECT_EQ(pool.worker_count(), c.grows ? 4u : first);
    }
  }
}

}  // namespace

// One task more than the pool has slots for is run by the thread that
// finishes it, and the workers are not sent looking for its pieces, which
// they could never find: they sleep while it waits, rather than spin.
TEST(LookUpPoolFake, TaskBeyondTheSlotsLeavesTheWorkersAsleep) {
#ifndef NDEBUG
  GTEST_SKIP() << "a task beyond the slots is a fault that debug builds stop at";
#endif
  host::ResourceOwner owner;
  LookUpPool pool({2, 2}, kFakeHost, owner);
  static std::atomic<int> runs[LookUpPool::kTasksAtOnce + 1];
  for (auto& count : runs) count.store(0);
  LookUpPool::Task tasks[LookUpPool::kTasksAtOnce + 1];
  for (std::size_t i = 0; i < LookUpPool::kTasksAtOnce + 1; ++i) {
    tasks[i].run = [](void* argument, std::size_t) { ++*static_cast<std::atomic<int>*>(argument); };
    tasks[i].argument = &runs[i];
  }
  for (std::size_t i = 0; i < LookUpPool::kTasksAtOnce; ++i) pool.start_task(tasks[i]);
  // The workers take the first tasks' pieces, then have nothing to do.
  for (int tries = 0; tries < 2000; ++tries) {
    bool taken = true;
    for (std::size_t i = 0; i < LookUpPool::kTasksAtOnce; ++i) taken = taken && runs[i].load() == 1;
    if (taken) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pool.start_task(tasks[LookUpPool::kTasksAtOnce]);
  auto cpu_now = [] {
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
  };
  double before = cpu_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double spent = cpu_now() - before;
  for (auto& task : tasks) pool.finish_task(task);
  EXPECT_LT(spent, 50) << "ms of CPU while the fourth task waited";
  for (auto& count : runs) EXPECT_EQ(count.load(), 1);
}
