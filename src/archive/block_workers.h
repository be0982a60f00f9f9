// Worker threads for a stream object that is driven by its caller: the
// caller hands over blocks one at a time and later waits for each, while
// every byte goes in and out on the caller's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "clock.h"

namespace kardo {

// One block's work. done is guarded by the pool's lock.
class BlockJob {
 public:
  virtual void run() = 0;

 protected:
  ~BlockJob() = default;

 private:
  friend class BlockWorkers;
  bool queued_ = false;
};

class BlockWorkers {
 public:
  // Up to `threads` workers, started only as jobs find none idle.
  explicit BlockWorkers(unsigned threads) noexcept : max_threads_(threads) {}
  ~BlockWorkers();
  BlockWorkers(const BlockWorkers&) = delete;
  BlockWorkers& operator=(const BlockWorkers&) = delete;

  // Queues job for a worker; runs it here, at once, when no worker runs
  // and none can start (a process limit on threads, no memory).
  void submit(BlockJob& job);
  // Queues job only when a worker thread runs or can start, so that it is
  // certain to run on one (a job that waits for its caller must never run
  // on it); false, with nothing queued, otherwise.
  bool submit_to_thread(BlockJob& job);
  // Waits until job (submitted before) has run.
  void wait(BlockJob& job);
  // The same for at most `limit`; whether it has run.
  bool wait_for(BlockJob& job, std::chrono::microseconds limit);
  // Whether job has run, without waiting.
  bool finished(BlockJob& job);
  // Wall-clock milliseconds during which at least one job was running.
  std::uint64_t busy_ms();

 private:
  void work();
  // Queues job, starting a worker when none is idle; whether any worker
  // thread exists. Called under mu_.
  bool queue(BlockJob& job);

  const unsigned max_threads_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // workers: a job, or stop
  std::condition_variable done_cv_;  // the owner: a job has run
  std::deque<BlockJob*> jobs_;
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;
  bool stop_ = false;
  bool spawn_failed_ = false;
  BusyClock clock_;
};

}  // namespace kardo
