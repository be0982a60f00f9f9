// Ordered block pipeline: the calling thread reads blocks into free slots
// and writes finished ones strictly in order, while worker threads code
// them. Reading and writing thus overlap with coding.
#pragma once

#include <atomic>
#include <chrono>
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

#include "clock.h"
#include "thread_signals.h"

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

// retry: the slot could not get its memory; the pipeline gives it up and
// calls fill() again with another slot once one is free (the caller keeps
// whatever it had already read for it). The run fails only when no slot
// is left.
enum class FillResult { block, end, error, retry };

// What reading the next part of a block's body gave (see `more` below).
enum class MoreResult { more, done, error };

// How often the writer looks at the block being coded for more of it that
// is final (see drain_part below).
inline constexpr std::chrono::microseconds kPartInterval{500};
enum class PipelineEnd { done, fill_failed, drain_failed };

// Slot is the per-block state (its buffers). fill() reads the next block into
// a slot on the calling thread, code() runs on a worker, drain() writes a
// coded slot on a writer thread (so that reading and writing overlap each
// other too) and returns false to stop; cancel is then set, so that a fill()
// waiting on slow input can give up at once. A failed fill counts only once
// every block before it has been drained, so the first failure in file order
// is the one reported. Workers start as blocks arrive, never more than the
// blocks read so far. drain_part(), when given, lets the writer start on
// blocks before they are coded: while the next block in order is queued or
// being coded, it is called on the writer thread again and again for that
// block (ahead 0) and each one read after it (ahead 1, 2, ...), in order, to
// write what of them is already final; drain() then writes the rest of
// each, in order. With write_here, drain() runs on the calling thread only
// (and drain_part is not used), so that no write is under way while that
// thread handles a signal. The threads started here take no asynchronous
// signals (thread_signals.h). With more, fill() hands a block over before
// its body is read, so that a worker starts on its first bytes (code() then
// waits for the rest as it arrives); more() reads the next part of it on
// the calling thread and is called until it says done, before anything
// else is read. A body that cannot be read whole (error) is a failed fill
// of that block: it is never drained, though code() may have started on it
// (more() must then let code() end). Every thread has finished when this
// returns.
template <class Slot>
PipelineEnd run_pipeline(std::vector<Slot>& slots, unsigned workers,
                         const std::function<FillResult(Slot&)>& fill, const std::function<void(Slot&)>& code,
                         const std::function<bool(Slot&, std::uint64_t busy_ms)>& drain,
                         std::atomic<bool>& cancel, std::uint64_t& busy_ms,
                         const std::function<void(Slot&, std::size_t ahead)>& drain_part = {},
                         bool write_here = false, const std::function<MoreResult()>& more = {}) {
  const std::size_t n_slots = slots.size();
  std::mutex mu;
  std::condition_variable work_cv;      // workers: a job, or stop
  std::condition_variable cv;           // reader and writer: a slot freed or coded
  std::deque<std::size_t> jobs;         // slots waiting for a worker, in order
  std::vector<std::size_t> free_slots;  // slots not holding a block
  std::vector<bool> coded(n_slots, false);
  std::vector<std::size_t> in_order(n_slots);  // block number -> slot, modulo n_slots
  std::uint64_t next_read = 0, next_write = 0;
  std::size_t live_slots = n_slots;  // slots not given up for lack of memory
  unsigned idle = 0;                 // started workers not coding
  bool input_done = false, stop = false, fill_failed = false, drain_failed = false;
  bool spawn_failed = false;
  bool reading = false;  // the last block read still has its body read (more)
  BusyClock clock;
  // Taken from the back, so a slot is first used only when every slot
  // before it holds a block.
  for (std::size_t i = n_slots; i-- > 0;) free_slots.push_back(i);
  std::vector<std::size_t> window(n_slots);  // the writer's: blocks read, not yet drained

  auto worker = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      work_cv.wait(lock, [&] { return stop || !jobs.empty(); });
      if (jobs.empty()) return;
      const std::size_t s = jobs.front();
      jobs.pop_front();
      --idle;
      clock.start();
      lock.unlock();
      code(slots[s]);
      lock.lock();
      clock.stop();
      coded[s] = true;
      ++idle;
      cv.notify_all();
    }
  };
  // Whether the next block in order can be drained: coded, and all read
  // (its code() may have ended because its body was cut short).
  auto next_ready = [&] {
    return next_write != next_read && coded[in_order[next_write % n_slots]] &&
           !(reading && next_write + 1 == next_read);
  };
  // Drains the next block if it is ready; the lock is held on entry and on
  // return. False when nothing was ready.
  auto drain_next = [&](std::unique_lock<std::mutex>& lock) {
    if (!next_ready()) return false;
    const std::size_t head = in_order[next_write % n_slots];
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
      cancel.store(true, std::memory_order_relaxed);
    }
    cv.notify_all();
    return true;
  };
  auto drained_all = [&] { return drain_failed || (input_done && next_write == next_read); };

  // A process or container limit can refuse threads; the blocks are then
  // coded by as many workers as could start, or by this thread alone, and
  // written by this thread when the writer cannot start. Threads start only
  // once a block holds its memory, and none after memory has run short, so
  // that their stacks never take the room a block needs.
  std::vector<std::thread> threads;
  std::thread writer;
  bool drain_here = false;
  auto spawn = [&](auto&& body) {
    std::thread t;
    if (spawn_failed) return t;
    t = start_thread(body);
    spawn_failed = !t.joinable();
    return t;
  };

  // Reads the rest of the body of the block just handed over, draining
  // between its parts only when this thread is the one that drains. It
  // waits for nothing but its input, as the block's code() waits for it.
  // The lock is held on entry and on return. False when the body could not
  // be read: the block is then dropped.
  auto read_rest = [&](std::unique_lock<std::mutex>& lock) {
    reading = true;
    MoreResult m = MoreResult::more;
    do {
      lock.unlock();
      m = more();
      lock.lock();
      if (m == MoreResult::more && drain_here) drain_next(lock);
    } while (m == MoreResult::more);
    reading = false;
    if (m == MoreResult::error) --next_read;
    cv.notify_all();
    return m == MoreResult::done;
  };

  try {
    threads.reserve(workers);  // so that adding a started thread cannot fail
  } catch (const std::bad_alloc&) {
    spawn_failed = true;
  }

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
    if (r == FillResult::retry) spawn_failed = true;
    if (r == FillResult::retry && --live_slots > 0) continue;  // slot s is given up
    if (r != FillResult::block) {
      if (r != FillResult::retry) free_slots.push_back(s);
      input_done = true;
      fill_failed = r != FillResult::end;
      cv.notify_all();
      break;
    }
    if (next_read == 0 && write_here) {
      drain_here = true;
    } else if (next_read == 0) {
      writer = spawn([&] {
        std::unique_lock wlock(mu);
        while (!drained_all()) {
          if (drain_next(wlock)) continue;
          if (!drain_part || next_write == next_read) {
            cv.wait(wlock);
            continue;
          }
          // The next block in order is still being coded: write what of it
          // and of the blocks after it is final, then look again soon or as
          // soon as it is coded. No slot of the window is freed meanwhile:
          // only this thread drains.
          std::size_t in_window = 0;
          for (std::uint64_t b = next_write; b < next_read; ++b) window[in_window++] = in_order[b % n_slots];
          wlock.unlock();
          for (std::size_t i = 0; i < in_window; ++i) drain_part(slots[window[i]], i);
          wlock.lock();
          if (!next_ready() && !drained_all()) cv.wait_for(wlock, kPartInterval);
        }
      });
      drain_here = !writer.joinable();
    }
    in_order[next_read % n_slots] = s;
    ++next_read;
    jobs.push_back(s);
    if (idle < jobs.size() && threads.size() < workers) {
      std::thread t = spawn(worker);
      if (t.joinable()) {
        threads.push_back(std::move(t));
        ++idle;
      }
    }
    // No worker could start: code it here, once it is all read.
    const bool code_here = threads.empty();
    if (code_here)
      jobs.pop_back();
    else
      work_cv.notify_one();
    if (more && !read_rest(lock)) {
      input_done = true;
      fill_failed = true;
      cv.notify_all();
      break;
    }
    if (code_here) {
      clock.start();
      lock.unlock();
      code(slots[s]);
      lock.lock();
      clock.stop();
      coded[s] = true;
      cv.notify_all();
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
    if (r != FillResult::block) return PipelineEnd::fill_failed;
    const std::uint64_t t0 = ElapsedTimer::now_ms();
    code(slot);
    busy_ms += ElapsedTimer::now_ms() - t0;
    if (!drain(slot, busy_ms)) return PipelineEnd::drain_failed;
  }
}

}  // namespace kardo
