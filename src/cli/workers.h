#pragma once

namespace kardo {

// Blocks coded at once: KARDO_THREADS when it holds a positive number (1 is
// the serial path), else 0, which leaves the choice to the archive layer.
unsigned worker_count();

}  // namespace kardo
