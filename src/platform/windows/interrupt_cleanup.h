// What a console interrupt undoes (platform/interrupts.h installs the
// handler), registered by the output while interrupts wait.
#pragma once

namespace kardo::platform {

// While one is alive (per thread, nestable), an interrupt waits, so that
// creating or renaming a file and registering it are one step.
class InterruptsBlocked {
 public:
  InterruptsBlocked() noexcept;
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;
};

// At most one registration at a time. Call with interrupts blocked. False
// when the name cannot be kept.
bool on_interrupt_remove(const char* path) noexcept;  // remove the file
void on_interrupt_nothing() noexcept;

}  // namespace kardo::platform
