// From an archive-layer status to the pending error pair.
#pragma once

#include "format/status.h"

namespace kardo {

struct ErrorPair {
  int func = -1;
  int sys = -1;
};

// Why `func` (FE_COMPRESS or FE_UNCOMPRESS) failed with st. A header that
// is not an archive or of another version has its own function error
// instead.
ErrorPair error_of(Status st, int func) noexcept;

// Records error_of(st, func), reports it and returns the failing exit
// status, -1.
int fail_status(Status st, int func);

}  // namespace kardo
