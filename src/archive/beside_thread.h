// The one-block paths' second thread, which runs while the caller reads
// and writes beside it.
#pragma once

#include <thread>
#include <utility>

#include "platform/platform.h"
#include "thread_signals.h"

namespace kardo {

// Starts `work` on a thread that takes no asynchronous signals and keeps
// off the caller's CPU; returns a thread that is not joinable when none can
// be had. Without placing them the two can share one CPU on some systems,
// and then nothing overlaps. The caller stays where it is; the thread may
// take any other of its CPUs, so that it can move away from one that
// another process keeps busy.
template <class Work>
std::thread start_beside(platform::ThreadPlaces& places, Work&& work) {
  std::thread t = start_thread([&places, work = std::forward<Work>(work)]() mutable {
    places.place_apart(0);
    work();
  });
  if (t.joinable()) places.place(0);
  return t;
}

}  // namespace kardo
