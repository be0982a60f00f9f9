// The HANDLE behind a C runtime descriptor, and descriptors for new HANDLEs.
#pragma once

#include <windows.h>

namespace kardo::platform {

// INVALID_HANDLE_VALUE for a descriptor that is not open.
HANDLE handle_of(int fd) noexcept;
// A binary descriptor that owns h (closed with close_file); -1, with h
// closed, on failure.
int adopt_handle(HANDLE h, int flags) noexcept;

}  // namespace kardo::platform
