// What the look-ahead tests of both hosts share: a run with worker threads
// is compared with the run on the calling thread alone.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_board.h"

namespace testing_support {

// Worker counts compared with a run on the calling thread alone.
inline constexpr unsigned kThreadCounts[] = {1, 2, 3, 8};

inline void expect_same(const RunResult& alone, const RunResult& with_threads, unsigned threads) {
  SCOPED_TRACE(std::to_string(threads) + " look-up threads");
  EXPECT_EQ(with_threads.status, alone.status);
  EXPECT_EQ(with_threads.message, alone.message);
  EXPECT_EQ(with_threads.listing_exists, alone.listing_exists);
  EXPECT_TRUE(with_threads.listing == alone.listing) << "the listings differ";
}

// Makes the run without worker threads and with each count of
// kThreadCounts (`run` lists the board with the threads it is given), and
// expects the same result every time; returns the run without them.
inline RunResult expect_same_with_any_threads(const std::function<RunResult(unsigned)>& run) {
  RunResult alone = run(0);
  for (unsigned threads : kThreadCounts) expect_same(alone, run(threads), threads);
  return alone;
}

}  // namespace testing_support
