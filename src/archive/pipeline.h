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
// a slot, code() runs on a worker, drain() writes a coded slot and returns
// false to stop. A failed fill counts only once every block before it has
// been drained, so the first failure in file order is the one reported. The
// workers have finished when this returns.
template <class Slot>
PipelineEnd run_pipeline(std::vector<Slot>& slots, unsigned workers,
                 const std::function<FillResult(Slot&)>& fill,
                 const std::function<void(Slot&)>& code,
                 const std::function<bool(Slot&, std::uint64_t busy_ms)>& drain,
                 std::uint64_t& busy_ms) {
  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::deque<std::size_t> jobs;          // slots waiting for a worker, in order
  std::vector<std::size_t> free_slots;   // slots not holding a block
  std::vector<bool> coded(slots.size(), false);
  BusyClock clock;
  bool stop = false;
  for (std::size_t i = slots.size(); i-- > 0;) free_slots.push_back(i);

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
      done_cv.notify_one();
    }
  };
  // A process or container limit can refuse threads; the blocks are then
  // coded by as many as could start, or by this thread alone.
  std::vector<std::thread> threads;
  try {
    threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(worker);
  } catch (const std::system_error&) {
    // Go on with the threads that started.
  } catch (const std::bad_alloc&) {
    // Likewise.
  }
  const bool code_here = threads.empty();

  std::uint64_t next_read = 0, next_write = 0;
  bool input_done = false;
  PipelineEnd end = PipelineEnd::done;
  std::vector<std::size_t> in_order(slots.size());  // block number -> slot, modulo size
  std::unique_lock lock(mu);
  for (;;) {
    const std::size_t head = in_order[next_write % slots.size()];
    if (next_write < next_read && coded[head]) {
      coded[head] = false;
      const std::uint64_t busy = clock.total();
      lock.unlock();
      const bool ok = drain(slots[head], busy);
      lock.lock();
      if (!ok) {
        end = PipelineEnd::drain_failed;
        break;
      }
      free_slots.push_back(head);
      ++next_write;
      continue;
    }
    if (!input_done && !free_slots.empty()) {
      const std::size_t s = free_slots.back();
      free_slots.pop_back();
      lock.unlock();
      const FillResult r = fill(slots[s]);
      lock.lock();
      if (r != FillResult::block) {
        free_slots.push_back(s);
        input_done = true;
        if (r == FillResult::error) end = PipelineEnd::fill_failed;
        continue;
      }
      in_order[next_read % slots.size()] = s;
      ++next_read;
      if (code_here) {
        clock.start();
        code(slots[s]);
        clock.stop();
        coded[s] = true;
        continue;
      }
      jobs.push_back(s);
      work_cv.notify_one();
      continue;
    }
    if (input_done && next_write == next_read) break;
    done_cv.wait(lock);
  }
  stop = true;
  jobs.clear();
  work_cv.notify_all();
  lock.unlock();
  for (auto& t : threads) t.join();
  busy_ms = clock.total();
  return end;
}

}  // namespace kardo
