#pragma once

namespace kardo {

// Blocks coded at once: KARDO_THREADS when it holds a positive number (1 is
// the serial path), else the hardware threads, at most 8.
unsigned worker_count();

}  // namespace kardo
