// Ordered block pipeline: the calling thread reads blocks into free slots
// and writes finished ones strictly in order, while worker threads code
// them. Reading and writing thus overlap with coding.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "elapsed.h"

namespace kardo {

// Wall-clock milliseconds during which at least one block was being coded:
// for a single worker, the sum of the codec calls.
class BusyClock {
 public:
  void start() {
    if (active_++ == 0) since_ = ElapsedTimer::now_ms();
  }
  void stop() {
    if (--active_ == 0) total_ += ElapsedTimer::now_ms() - since_;
  }
  std::uint64_t total() const { return total_ + (active_ > 0 ? ElapsedTimer::now_ms() - since_ : 0); }

 private:
  unsigned active_ = 0;
  std::uint64_t since_ = 0;
  std::uint64_t total_ = 0;
};

enum class FillResult { block, end, error };
enum class PipelineEnd { done, fill_failed, drain_failed };

// Slot is the per-block state (its buffers). fill() reads the next block into
// a slot on the calling thread, code() runs on a worker, drain() writes a
// coded slot on a writer thread (so that reading and writing overlap each
// other too) and returns false to stop. A failed fill counts only once every
// block before it has been drained, so the first failure in file order is
// the one reported. Every thread has finished when this returns.
template <class Slot>
PipelineEnd run_pipeline(std::vector<Slot>& slots, unsigned workers,
                         const std::function<FillResult(Slot&)>& fill,
                         const std::function<void(Slot&)>& code,
                         const std::function<bool(Slot&, std::uint64_t busy_ms)>& drain,
                         std::uint64_t& busy_ms) {
  const std::size_t n_slots = slots.size();
  std::mutex mu;
  std::condition_variable work_cv;  // workers: a job, or stop
  std::condition_variable cv;       // reader and writer: a slot freed or coded
  std::deque<std::size_t> jobs;         // slots waiting for a worker, in order
  std::vector<std::size_t> free_slots;  // slots not holding a block
  std::vector<bool> coded(n_slots, false);
  std::vector<std::size_t> in_order(n_slots);  // block number -> slot, modulo n_slots
  std::uint64_t next_read = 0, next_write = 0;
  bool input_done = false, stop = false, fill_failed = false, drain_failed = false;
  BusyClock clock;
  for (std::size_t i = n_slots; i-- > 0;) free_slots.push_back(i);

  auto worker = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      work_cv.wait(lock, [&] { return stop || !jobs.empty(); });
      if (jobs.empty()) return;
      const std::size_t s = jobs.front();
      jobs.pop_front();
      clock.start();
      lock.unlock();
      code(slots[s]);
      lock.lock();
      clock.stop();
      coded[s] = true;
      cv.notify_all();
    }
  };
  // Drains the next block if it is coded; the lock is held on entry and on
  // return. False when nothing was ready.
  auto drain_next = [&](std::unique_lock<std::mutex>& lock) {
    const std::size_t head = in_order[next_write % n_slots];
    if (next_write == next_read || !coded[head]) return false;
    coded[head] = false;
    const std::uint64_t busy = clock.total();
    lock.unlock();
    const bool ok = drain(slots[head], busy);
    lock.lock();
    if (ok) {
      free_slots.push_back(head);
      ++next_write;
    } else {
      drain_failed = true;
    }
    cv.notify_all();
    return true;
  };
  auto drained_all = [&] { return drain_failed || (input_done && next_write == next_read); };

  // A process or container limit can refuse threads; the blocks are then
  // coded by as many workers as could start, or by this thread alone, and
  // written by this thread when the writer cannot start.
  std::vector<std::thread> threads;
  std::thread writer;
  try {
    threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(worker);
    writer = std::thread([&] {
      std::unique_lock lock(mu);
      while (!drained_all())
        if (!drain_next(lock)) cv.wait(lock);
    });
  } catch (const std::system_error&) {
    // Go on with the threads that started.
  } catch (const std::bad_alloc&) {
    // Likewise.
  }
  const bool code_here = threads.empty();
  const bool drain_here = !writer.joinable();

  std::unique_lock lock(mu);
  while (!drain_failed && !input_done) {
    if (drain_here && drain_next(lock)) continue;
    if (free_slots.empty()) {
      cv.wait(lock);
      continue;
    }
    const std::size_t s = free_slots.back();
    free_slots.pop_back();
    lock.unlock();
    const FillResult r = fill(slots[s]);
    lock.lock();
    if (r != FillResult::block) {
      free_slots.push_back(s);
      input_done = true;
      fill_failed = r == FillResult::error;
      cv.notify_all();
      break;
    }
    in_order[next_read % n_slots] = s;
    ++next_read;
    if (code_here) {
      clock.start();
      code(slots[s]);
      clock.stop();
      coded[s] = true;
      cv.notify_all();
    } else {
      jobs.push_back(s);
      work_cv.notify_one();
    }
  }
  // Blocks still queued or being coded are written before anything stops.
  while (!drained_all())
    if (!drain_here || !drain_next(lock)) cv.wait(lock);
  stop = true;
  jobs.clear();
  work_cv.notify_all();
  lock.unlock();
  if (writer.joinable()) writer.join();
  for (auto& t : threads) t.join();
  busy_ms = clock.total();
  if (drain_failed) return PipelineEnd::drain_failed;
  return fill_failed ? PipelineEnd::fill_failed : PipelineEnd::done;
}

// The same contract on the calling thread alone, one block at a time; the
// busy time is then the sum of the code() calls.
template <class Slot, class Fill, class Code, class Drain>
PipelineEnd run_serial(Slot& slot, Fill fill, Code code, Drain drain, std::uint64_t& busy_ms) {
  for (;;) {
    const FillResult r = fill(slot);
    if (r == FillResult::end) return PipelineEnd::done;
    if (r == FillResult::error) return PipelineEnd::fill_failed;
    const std::uint64_t t0 = ElapsedTimer::now_ms();
    code(slot);
    busy_ms += ElapsedTimer::now_ms() - t0;
    if (!drain(slot, busy_ms)) return PipelineEnd::drain_failed;
  }
}

}  // namespace kardo
