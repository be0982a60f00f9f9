// RAII and cancellable reads over the platform's file descriptors.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "format/header.h"
#include "format/status.h"
#include "platform/file_handle.h"

namespace kardo {

// Owns a file descriptor and closes it on every path.
using platform::FileHandle;

// Reads until n bytes arrived or the file ended; retries interrupted calls.
// Returns the count read, or -1 on a read error.
std::ptrdiff_t read_full(int fd, std::uint8_t* buf, std::size_t n) noexcept;

// Reads and checks the 16-byte header at fd's current position (see
// parse_header): not_archive also when the file is shorter, read_failed on
// a read error.
Status read_header(int fd, ArchiveHeader& h) noexcept;

// An input that may be a pipe: reads wait for data in short steps, so that
// a run whose other side has failed (cancel set) stops within a fraction of
// a second instead of when the producer next writes.
// Regular files are read directly.
class Input {
 public:
  Input(int fd, const std::atomic<bool>* cancel) noexcept;
  // As read_full; -1 also when cancelled while waiting.
  std::ptrdiff_t read_full(std::uint8_t* buf, std::size_t n) const noexcept;

 private:
  int fd_;
  const std::atomic<bool>* cancel_;  // null: reads directly
};

// Whether bytes written to fd can later be written over at an offset: not
// for pipes, sockets and terminals, nor for files opened for appending,
// where every write goes to the end whatever offset it names.
bool seeks_back(int fd) noexcept;

// Writes all n bytes; retries short and interrupted writes. False on failure.
bool write_all(int fd, const std::uint8_t* buf, std::size_t n) noexcept;
// The same at a given offset, leaving the file offset alone.
bool pwrite_all(int fd, const std::uint8_t* buf, std::size_t n, std::int64_t at) noexcept;

}  // namespace kardo
