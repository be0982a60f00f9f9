// The pending error pair: why the run failed, as indices into the two
// message tables. -1 means nothing pending. Set once per run (one file),
// printed once at its end. Each thread has its own: runs coded side by side
// fail on their own.
#pragma once

namespace kardo {

extern thread_local int func_error;
extern thread_local int sys_error;

// Function-error indices.
inline constexpr int FE_SYNTAX = 0;
inline constexpr int FE_COMPRESS = 1;
inline constexpr int FE_UNCOMPRESS = 2;
inline constexpr int FE_BAD_VERSION = 5;
// Compress with --verify: a record did not restore to its block.
inline constexpr int FE_BAD_CHECKSUM = 6;
inline constexpr int FE_NOT_ARCHIVE = 7;

// System-error indices.
inline constexpr int SE_NO_MEMORY = 0;
inline constexpr int SE_OPEN = 1;
inline constexpr int SE_READ = 2;
inline constexpr int SE_WRITE = 3;
inline constexpr int SE_DAMAGED = 5;
inline constexpr int SE_TRUNCATED = 6;
inline constexpr int SE_TERMINAL_OUT = 7;
inline constexpr int SE_TERMINAL_IN = 8;

// Records a failure; -1 leaves that index as it is.
void set_error(int func, int sys) noexcept;
// Nothing pending: between the runs of one command line, each of which
// reports its own failure.
void clear_errors() noexcept;

}  // namespace kardo
