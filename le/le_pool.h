// The library's shared parallel-for: a range split into chunks, run on the calling thread
// and on worker threads that belong to the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace le::pool {

using RangeFn = std::function<void(size_t, size_t)>;

// The process-wide thread count: FACECORE_THREADS, else LE_PASTE_THREADS, else 4, capped at
// the hardware thread count; read once, on first use. At least 1.
int threads();

// Always true: the pool needs nothing the platform might lack.
bool available();

// How many chunks parallelRange splits [0, total) into at threads() threads.
int parts(size_t total, size_t grain);

// Calls fn(begin, end) on half-open chunks that cover [0, total) exactly once each, chunk 0
// on the calling thread, and returns when all have run. A call from inside a chunk that the
// calling thread runs is done inline as one chunk. If any chunk throws, the call still waits
// for every chunk to end, then rethrows the first exception on the calling thread.
void parallelRange(size_t total, size_t grain, const RangeFn& fn);

// The rule behind threads(), from the two variables' values (null when unset) and the
// hardware thread count (0 when unknown).
int threadCount(const char* facecoreThreads, const char* pasteThreads, unsigned hardware);

// The rule behind parts() for a pool of n threads.
int partsFor(size_t total, size_t grain, int n);

// n - 1 workers plus the caller. Each calling thread makes its own of threads() threads on
// its first parallel call; a UsePool scope can put another one in its place.
class Pool {
 public:
  explicit Pool(int n);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  int size() const { return n_; }

 private:
  friend void parallelRange(size_t, size_t, const RangeFn&);

  void run(size_t total, int parts, const RangeFn& fn);
  void workerLoop(int index);
  void shutdown();
  void record(std::exception_ptr e);

  int n_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  const RangeFn* fn_ = nullptr;
  uint64_t total_ = 0;
  int parts_ = 0;
  int pending_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
};

// While alive, parallelRange on this thread runs on `pool` (benchmarks and tests pin a size).
class UsePool {
 public:
  explicit UsePool(Pool& pool);
  UsePool(const UsePool&) = delete;
  UsePool& operator=(const UsePool&) = delete;
  ~UsePool();

 private:
  Pool* previous_;
};

}  // namespace le::pool
