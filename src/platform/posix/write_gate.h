// Writes to a file written in place, against the interrupt that empties it
// (interrupts.cpp): whichever thread handles the interrupt waits for such a
// write under way before it empties the file, and none starts after, so
// that nothing lands in the file once it was emptied. Writes to any other
// file go straight on.
#pragma once

#include <atomic>

namespace kardo::platform {

// Set by the interrupt handler before it empties any file; from then on a
// gated write never starts (its thread waits for the process to end).
extern constinit std::atomic<bool> ending_process;

// The file the calling thread writes in place, and the flag its writes
// raise while under way; -1 and null: none.
void gate_writes_to(int fd, std::atomic<int>* writing) noexcept;

// Around one write of fd.
class GatedWrite {
 public:
  explicit GatedWrite(int fd) noexcept;
  ~GatedWrite();
  GatedWrite(const GatedWrite&) = delete;
  GatedWrite& operator=(const GatedWrite&) = delete;

 private:
  std::atomic<int>* writing_ = nullptr;
};

}  // namespace kardo::platform
