#include "write_gate.h"

#include <unistd.h>

namespace kardo::platform {
namespace {

// Without destructors, so that a thread takes nothing for them.
constinit thread_local int gated_fd = -1;
constinit thread_local std::atomic<int>* gated_writing = nullptr;

}  // namespace

constinit std::atomic<bool> ending_process{false};

void gate_writes_to(int fd, std::atomic<int>* writing) noexcept {
  gated_fd = writing != nullptr ? fd : -1;
  gated_writing = writing;
}

GatedWrite::GatedWrite(int fd) noexcept {
  if (fd != gated_fd || fd < 0) return;
  // Either the handler sees this write under way and waits for it, or this
  // thread sees that the process is ending and writes nothing more.
  gated_writing->store(1, std::memory_order_seq_cst);
  if (ending_process.load(std::memory_order_seq_cst)) {
    gated_writing->store(0, std::memory_order_seq_cst);
    for (;;) ::pause();
  }
  writing_ = gated_writing;
}

GatedWrite::~GatedWrite() {
  if (writing_ != nullptr) writing_->store(0, std::memory_order_seq_cst);
}

}  // namespace kardo::platform
