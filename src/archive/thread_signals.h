// The threads a run starts take no asynchronous signals: those go to the
// caller's threads, as a program that never heard of ours expects, and a
// caller that writes on its own thread knows no write is under way when
// its handler runs there.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace kardo {

using platform::AsyncSignalsBlocked;

// Starts body on a thread that takes no asynchronous signals; a thread that
// is not joinable when none can be had (a process or container limit, no
// memory for its stack), which every caller copes with by doing the work
// itself.
template <class Body>
std::thread start_thread(Body&& body) noexcept {
  try {
    const AsyncSignalsBlocked blocked;  // inherited by the new thread
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::thread();
}

}  // namespace kardo
