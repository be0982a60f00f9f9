/*
 * Assignment and destruction both release the descriptor through close(), discarding its result.
 */
#include "file_handle.h"

#include "platform.h"

namespace kardo::platform {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

FileHandle::~FileHandle() { close(); }

bool FileHandle::close() noexcept {
  if (fd_ < 0) return true;
  const bool ok = close_file(fd_);
  // Cleared even after a failed close, so the destructor does not retry.
  fd_ = -1;
  return ok;
}

}  // namespace kardo::platform
