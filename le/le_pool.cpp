/*
 * Runs a range as chunks on the calling thread and its pool's workers. parallelRange picks inline
 * running, the pinned pool or the thread's own; Pool::run then publishes the job under mu_ and
 * bumps generation_, which wakes the workers. Each worker derives its chunk from its index, and
 * the last to finish signals done_. The function is borrowed by pointer, so run must not leave
 * before pending_ is 0.
 */
#include "le_pool.h"
#include "le_env.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

namespace le::pool {
namespace {

thread_local std::unique_ptr<Pool> tOwnPool;
thread_local Pool* tPinnedPool = nullptr;
thread_local bool tInJob = false;

// Marks the calling thread as inside a job for the length of a scope, also when it unwinds.
struct JobFlag {
  JobFlag() { tInJob = true; }
  ~JobFlag() { tInJob = false; }
  JobFlag(const JobFlag&) = delete;
  JobFlag& operator=(const JobFlag&) = delete;
};

// Chunk i of `total` in `parts` equal chunks (ceiling size); false when it is empty.
bool chunk(size_t total, int parts, int i, size_t& begin, size_t& end) {
  const size_t p = static_cast<size_t>(parts);
  const size_t c = total / p + (total % p != 0 ? 1 : 0);
  const size_t idx = static_cast<size_t>(i);
  // Ten items in 4 parts give c = 3 and chunks of 3, 3, 3 and 1; five items give c = 2, so chunk 3
  // is past (5 - 1) / 2 = 2 and empty. Comparing by division keeps idx * c from overflowing.
  if (idx >= p || c == 0 || idx > (total - 1) / c) return false;
  begin = idx * c;
  end = std::min(total, begin + std::min(c, total - begin));
  return true;
}

}  // namespace

int threadCount(const char* facecoreThreads, const char* pasteThreads, unsigned hardware) {
  const char* v = nullptr;
  if (facecoreThreads && *facecoreThreads) {
    v = facecoreThreads;
  } else if (pasteThreads && *pasteThreads) {
    v = pasteThreads;
  }
  long n = 4;
  // Text that is not a number parses as 0 and so gives 1 thread, not the default 4.
  if (v) n = std::max(1L, std::strtol(v, nullptr, 10));
  if (hardware > 0 && static_cast<unsigned long>(n) > hardware) n = static_cast<long>(hardware);
  return static_cast<int>(std::min(n, static_cast<long>(INT_MAX)));
}

int threads() {
  static const int n = [] {
    std::lock_guard<std::recursive_mutex> lock(envMutex());
    return threadCount(std::getenv("FACECORE_THREADS"), std::getenv("LE_PASTE_THREADS"),
                       std::thread::hardware_concurrency());
  }();
  return n;
}

bool available() { return true; }

int partsFor(size_t total, size_t grain, int n) {
  if (n < 2) return 1;
  // Whole grains count: 10 items at grain 3 give q = 3, so 3 parts on 4 threads.
  const size_t q = total / std::max<size_t>(grain, 1);
  if (q > 1) return static_cast<int>(std::min(q, static_cast<size_t>(n)));
  return 1;
}

int parts(size_t total, size_t grain) { return partsFor(total, grain, threads()); }

Pool::Pool(int n) : n_(std::max(1, n)) {
  try {
    workers_.reserve(static_cast<size_t>(n_ - 1));
    for (int i = 1; i < n_; ++i) workers_.emplace_back(&Pool::workerLoop, this, i);
  } catch (...) {
    // The destructor does not run after a throwing constructor, and destroying a joinable
    // std::thread ends the process, so the workers already started are joined here.
    shutdown();
    throw;
  }
}

Pool::~Pool() { shutdown(); }

void Pool::shutdown() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
    // The workers' wait looks at generation_ alone, so setting stop_ without this step would not
    // wake them.
    ++generation_;
  }
  work_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void Pool::record(std::exception_ptr e) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!error_) error_ = std::move(e);
}

void Pool::workerLoop(int index) {
  uint64_t seen = 0;
  for (;;) {
    std::unique_lock<std::mutex> lk(mu_);
    work_.wait(lk, [&] { return generation_ != seen; });
    seen = generation_;
    if (stop_) return;
    const RangeFn* fn = fn_;
    const size_t total = static_cast<size_t>(total_);
    const int p = parts_;
    lk.unlock();

    size_t b = 0, e = 0;
    if (chunk(total, p, index, b, e)) {
      try {
        (*fn)(b, e);
      } catch (...) {
        record(std::current_exception());
      }
    }

    lk.lock();
    // pending_ counts workers, not chunks, so one whose chunk was empty reports too.
    if (--pending_ == 0) done_.notify_one();
  }
}

void Pool::run(size_t total, int parts, const RangeFn& fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    fn_ = &fn;
    total_ = total;
    parts_ = parts;
    pending_ = static_cast<int>(workers_.size());
    error_ = nullptr;
    ++generation_;
  }
  work_.notify_all();

  size_t b = 0, e = 0;
  if (chunk(total, parts, 0, b, e)) {
    try {
      fn(b, e);
    } catch (...) {
      // Held back rather than thrown at once, as workers may still be using fn.
      record(std::current_exception());
    }
  }

  std::exception_ptr err;
  {
    std::unique_lock<std::mutex> lk(mu_);
    done_.wait(lk, [&] { return pending_ == 0; });
    fn_ = nullptr;
    err = std::move(error_);
    error_ = nullptr;
  }
  if (err) std::rethrow_exception(err);
}

void parallelRange(size_t total, size_t grain, const RangeFn& fn) {
  if (tInJob) {
    fn(0, total);
    return;
  }
  Pool* pool = tPinnedPool;
  const int p = partsFor(total, grain, pool ? pool->size() : threads());
  if (p < 2) {
    fn(0, total);
    return;
  }
  if (!pool) {
    if (!tOwnPool) tOwnPool = std::make_unique<Pool>(threads());
    pool = tOwnPool.get();
  }
  JobFlag flag;
  pool->run(total, p, fn);
}

// Keeping the previous pointer lets scopes nest.
UsePool::UsePool(Pool& pool) : previous_(tPinnedPool) { tPinnedPool = &pool; }

UsePool::~UsePool() { tPinnedPool = previous_; }

}  // namespace le::pool
