// From an archive-layer status to the pending error pair.
#pragma once

#include "archive/status.h"

namespace kardo {

// Records why `func` (FE_COMPRESS or FE_UNCOMPRESS) failed with st, reports
// it and returns the failing exit status, -1. A header that is not an
// archive or of another version has its own function error instead.
int fail_status(Status st, int func);

}  // namespace kardo
