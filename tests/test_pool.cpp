/*
 * Checks how le::pool picks a thread count, divides a range and runs the pieces. The count and
 * split rules are tested through plain arguments; the other tests submit work through
 * parallelRange, either on a Pool made current by a UsePool guard or on the calling thread's
 * default pool. Chunks report back through a mutex-guarded Recorder or through per-index hit
 * counters. Those results are read only after parallelRange has returned, because chunks run at
 * the same time and finish in no fixed order.
 */
#include "le_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Chunk = std::pair<size_t, size_t>;
using le::pool::parallelRange;

struct Recorder {
  std::mutex mu;
  std::vector<Chunk> chunks;
  std::vector<std::thread::id> ids;
  // Both vectors grow under one lock, so chunks[i] and ids[i] describe the same call.
  void add(size_t b, size_t e) {
    std::lock_guard<std::mutex> lk(mu);
    chunks.emplace_back(b, e);
    ids.push_back(std::this_thread::get_id());
  }
  // Sorts a copy, because reordering chunks itself would break its pairing with ids. It takes no
  // lock, so call it only once the job has ended.
  std::vector<Chunk> sorted() {
    auto c = chunks;
    std::sort(c.begin(), c.end());
    return c;
  }
};

// With neither variable set the count is the smaller of 4 and the hardware count. The first
// non-empty variable decides, even when its value is bad: "0" with "3" gives 1, while "" with "3"
// gives 3. A hardware count of 0 means no cap, so "64" stays 64.
TEST(PoolThreads, CountFromTheVariables) {
  struct Case {
    const char* name;
    const char* facecore;
    const char* paste;
    unsigned hardware;
    int expected;
  } cases[] = {
      {"neither set", nullptr, nullptr, 8, 4},
      {"neither set, fewer cores", nullptr, nullptr, 2, 2},
      {"both empty", "", "", 8, 4},
      {"zero", "0", nullptr, 8, 1},
      {"not a number", "abc", nullptr, 8, 1},
      {"negative", "-3", nullptr, 8, 1},
      {"capped at the hardware", "64", nullptr, 8, 8},
      {"hardware unknown", "64", nullptr, 0, 64},
      {"leading digits", "3x", nullptr, 8, 3},
      {"empty falls through", "", "3", 8, 3},
      {"FACECORE_THREADS wins", "2", "3", 8, 2},
      {"FACECORE_THREADS zero still wins", "0", "3", 8, 1},
      {"LE_PASTE_THREADS below 1", nullptr, "0", 8, 1},
      {"beyond int", "99999999999999999999", nullptr, 0, INT_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(le::pool::threadCount(c.facecore, c.paste, c.hardware), c.expected) << c.name;
}

TEST(PoolThreads, FixedOncePerProcess) {
  const int n = le::pool::threads();
  ASSERT_GE(n, 1);
  const char* old = std::getenv("FACECORE_THREADS");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("FACECORE_THREADS", n == 1 ? "2" : "1", 1);
  // A non-fatal check, so the environment is restored below even when it fails.
  EXPECT_EQ(le::pool::threads(), n);
  if (old)
    ::setenv("FACECORE_THREADS", saved.c_str(), 1);
  else
    ::unsetenv("FACECORE_THREADS");
  EXPECT_TRUE(le::pool::available());
}

// The part count is total / grain rounded down, at most n and at least 1, with grain 0 acting as
// 1. With grain 64 and n 8, 128 gives 2 parts but 127 gives 1.
TEST(PoolParts, SplitRule) {
  struct Case {
    size_t total, grain;
    int n, expected;
  } cases[] = {
      {10, 4, 4, 2}, {7, 4, 4, 1}, {100, 1, 4, 4}, {1, 1, 4, 1}, {0, 1, 4, 1}, {100, 0, 4, 4},
      {100, 1, 1, 1}, {1000, 64, 3, 3}, {128, 64, 8, 2}, {127, 64, 8, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(le::pool::partsFor(c.total, c.grain, c.n), c.expected)
        << "total " << c.total << " grain " << c.grain << " n " << c.n;
}

// Chunk size is the total divided by the part count, rounded up. Nine items in 4 parts give size
// 3, so a fourth chunk would start at 9 and is not run; ten items in 3 parts give 4, 4 and 2.
TEST(PoolRange, ChunksCoverTheRangeOnce) {
  struct Case {
    const char* name;
    int n;
    size_t total, grain;
    std::vector<Chunk> expected;
  } cases[] = {
      {"ceiling chunks, last number empty", 4, 9, 1, {{0, 3}, {3, 6}, {6, 9}}},
      {"two parts", 4, 10, 4, {{0, 5}, {5, 10}}},
      {"below two grains runs inline", 4, 7, 4, {{0, 7}}},
      {"empty range runs once inline", 4, 0, 1, {{0, 0}}},
      {"even split", 4, 100, 1, {{0, 25}, {25, 50}, {50, 75}, {75, 100}}},
      {"three threads, short last", 3, 10, 1, {{0, 4}, {4, 8}, {8, 10}}},
      {"one thread runs inline", 1, 1000, 1, {{0, 1000}}},
      {"fewer items than threads", 5, 3, 1, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (const auto& c : cases) {
    le::pool::Pool pool(c.n);
    // Declared after the pool, so the guard is destroyed before the pool it refers to.
    le::pool::UsePool use(pool);
    Recorder rec;
    parallelRange(c.total, c.grain, [&](size_t b, size_t e) { rec.add(b, e); });
    EXPECT_EQ(rec.sorted(), c.expected) << c.name;
    // Chunk 0 is the caller's own.
    for (size_t i = 0; i < rec.chunks.size(); ++i)
      if (rec.chunks[i].first == 0) {
        EXPECT_EQ(rec.ids[i], std::this_thread::get_id()) << c.name;
      }
  }
}

TEST(PoolRange, ChunksRunOnDistinctThreads) {
  le::pool::Pool pool(4);
  le::pool::UsePool use(pool);
  // Repeated because one thread taking two chunks could depend on timing and stay hidden in a
  // single job.
  for (int job = 0; job < 50; ++job) {
    Recorder rec;
    parallelRange(4, 1, [&](size_t b, size_t e) { rec.add(b, e); });
    auto ids = rec.ids;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "job " << job;
    EXPECT_EQ(rec.chunks.size(), 4u);
  }
}

TEST(PoolRange, NestedCallFromTheCallersChunkRunsInline) {
  le::pool::Pool pool(4);
  le::pool::UsePool use(pool);
  Recorder outer, inner;
  parallelRange(8, 1, [&](size_t b, size_t e) {
    outer.add(b, e);
    // Only the chunk starting at 0 nests, and that one runs on the calling thread, so inner's
    // thread id can be compared with this thread's.
    if (b == 0) parallelRange(100, 1, [&](size_t ib, size_t ie) { inner.add(ib, ie); });
  });
  EXPECT_EQ(outer.chunks.size(), 4u);
  ASSERT_EQ(inner.chunks.size(), 1u);
  EXPECT_EQ(inner.chunks[0], Chunk(0, 100));
  EXPECT_EQ(inner.ids[0], std::this_thread::get_id());

  // The flag is gone afterwards: the next call is split again.
  Recorder again;
  parallelRange(8, 1, [&](size_t b, size_t e) { again.add(b, e); });
  EXPECT_EQ(again.chunks.size(), 4u);
}

TEST(PoolRange, NestedCallFromAWorkersChunkCoversItsRange) {
  le::pool::Pool pool(3);
  le::pool::UsePool use(pool);
  std::mutex mu;
  std::vector<int> hits(300, 0);
  parallelRange(3, 1, [&](size_t b, size_t) {
    parallelRange(100, 1, [&](size_t ib, size_t ie) {
      std::lock_guard<std::mutex> lk(mu);
      // The outer chunks hold one index each, so b is 0, 1 or 2 and selects its own hundred
      // counters; b 2 with i 99 reaches the last, 299.
      for (size_t i = ib; i < ie; ++i) ++hits[b * 100 + i];
    });
  });
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 300);
}

TEST(PoolRange, ExceptionsReachTheCallerAfterEveryChunkEnded) {
  struct Case {
    const char* name;
    size_t thrower;  // chunk begin that throws; others finish late
  } cases[] = {{"caller's chunk", 0}, {"worker's chunk", 2}, {"last worker's chunk", 3}};
  le::pool::Pool pool(4);
  le::pool::UsePool use(pool);
  for (const auto& c : cases) {
    std::atomic<int> finished{0};
    try {
      parallelRange(4, 1, [&](size_t b, size_t) {
        if (b == c.thrower) throw std::runtime_error("chunk " + std::to_string(b));
        // The delay keeps the other chunks running after the throw. A parallelRange that returned
        // at once would leave finished below 3 while chunks still used this frame's locals.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        finished.fetch_add(1);
      });
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "chunk " + std::to_string(c.thrower)) << c.name;
    }
    EXPECT_EQ(finished.load(), 3) << c.name;

    // The pool and the thread's nesting state survive: the next job is split again.
    Recorder rec;
    parallelRange(4, 1, [&](size_t b, size_t e) { rec.add(b, e); });
    EXPECT_EQ(rec.chunks.size(), 4u) << c.name;
  }
}

TEST(PoolRange, EveryChunkThrowingGivesOneOfTheirs) {
  le::pool::Pool pool(4);
  le::pool::UsePool use(pool);
  for (int job = 0; job < 20; ++job) {
    try {
      parallelRange(4, 1, [&](size_t b, size_t) { throw std::runtime_error("chunk " + std::to_string(b)); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      // Four exceptions compete and one reaches the caller; which one is left open.
      EXPECT_TRUE(m == "chunk 0" || m == "chunk 1" || m == "chunk 2" || m == "chunk 3") << m;
    }
  }
}

TEST(PoolRange, CallingThreadsHaveTheirOwnPools) {
  // Two threads with jobs in flight at the same time on their default pools: each caller's
  // chunk waits for the other's, which would never come if they shared one pool.
  std::atomic<int> arrived{0};
  auto job = [&](std::vector<int>& hits) {
    parallelRange(hits.size(), 1, [&](size_t b, size_t e) {
      if (b == 0) {
        arrived.fetch_add(1);
        while (arrived.load() < 2) std::this_thread::yield();
      }
      for (size_t i = b; i < e; ++i) ++hits[i];
    });
  };
  std::vector<int> h1(90, 0), h2(60, 0);
  // std::ref is needed because std::thread copies its arguments, and the counts must land in h1
  // and h2.
  std::thread t1(job, std::ref(h1)), t2(job, std::ref(h2));
  t1.join();
  t2.join();
  EXPECT_EQ(std::count(h1.begin(), h1.end(), 1), 90);
  EXPECT_EQ(std::count(h2.begin(), h2.end(), 1), 60);
}

TEST(PoolRange, DefaultPoolOfAShortLivedThread) {
  // The thread's own pool (threads() in size) is made on demand and ends with the thread.
  std::vector<int> hits(1000, 0);
  std::thread t([&] {
    parallelRange(hits.size(), 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) ++hits[i];
    });
  });
  // Joining first makes the thread's writes visible here and ends the thread along with its pool.
  t.join();
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 1000);
}

}  // namespace
