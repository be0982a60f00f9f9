/*
 * Runs a caller's jobs on threads that are started only when the queue outgrows the idle workers.
 * Submitting puts a pointer to the job into the queue under mu_; work takes it out, runs it
 * unlocked, then clears queued_ and wakes the waiting owner. The queue does not own its jobs, so
 * each must live until it has run.
 */
#include "block_workers.h"

#include <new>
#include <utility>

#include "thread_signals.h"

namespace kardo {

BlockWorkers::~BlockWorkers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockWorkers::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    // Tests the queue, not stop_, so that jobs still queued at destruction are run before the
    // threads exit.
    if (jobs_.empty()) return;
    BlockJob* job = jobs_.front();
    jobs_.pop_front();
    --idle_;
    clock_.start();
    lock.unlock();
    job->run();
    lock.lock();
    clock_.stop();
    job->queued_ = false;
    ++idle_;
    done_cv_.notify_all();
  }
}

bool BlockWorkers::queue(BlockJob& job) {
  job.queued_ = true;
  jobs_.push_back(&job);
  // idle_ falls only when a worker takes a job, so it is compared with the whole queue: one idle
  // worker and two queued jobs (1 < 2) start another thread.
  if (idle_ < jobs_.size() && threads_.size() < max_threads_ && !spawn_failed_) {
    // Room first, so that adding a started thread cannot fail.
    std::thread t;
    try {
      threads_.reserve(max_threads_);
      t = start_thread([this] { work(); });
    } catch (const std::bad_alloc&) {
    }
    spawn_failed_ = !t.joinable();
    if (t.joinable()) {
      threads_.push_back(std::move(t));
      ++idle_;
    }
  }
  if (threads_.empty()) {
    jobs_.pop_back();
    job.queued_ = false;
    return false;
  }
  work_cv_.notify_one();
  return true;
}

void BlockWorkers::submit(BlockJob& job) {
  std::unique_lock lock(mu_);
  if (queue(job)) return;
  job.queued_ = true;
  clock_.start();
  lock.unlock();
  job.run();
  lock.lock();
  clock_.stop();
  job.queued_ = false;
}

bool BlockWorkers::submit_to_thread(BlockJob& job) {
  std::lock_guard lock(mu_);
  return queue(job);
}

void BlockWorkers::wait(BlockJob& job) {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return !job.queued_; });
}

bool BlockWorkers::wait_for(BlockJob& job, std::chrono::microseconds limit) {
  std::unique_lock lock(mu_);
  return done_cv_.wait_for(lock, limit, [&] { return !job.queued_; });
}

bool BlockWorkers::finished(BlockJob& job) {
  std::lock_guard lock(mu_);
  return !job.queued_;
}

std::uint64_t BlockWorkers::busy_ms() {
  std::lock_guard lock(mu_);
  return clock_.total();
}

}  // namespace kardo
