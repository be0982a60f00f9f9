/*
 * Maps an archive-layer status to an error pair in one switch; fail_status hands that pair to
 * fail_run and returns its result.
 */
#include "status_error.h"

#include "messages.h"
#include "pending_error.h"

namespace kardo {

ErrorPair error_of(Status st, int func) noexcept {
  switch (st) {
    case Status::ok:
      break;
    case Status::no_memory:
      return {func, SE_NO_MEMORY};
    case Status::read_failed:
      return {func, SE_READ};
    case Status::write_failed:
      return {func, SE_WRITE};
    case Status::damaged:
      return {func, SE_DAMAGED};
    case Status::truncated:
      return {func, SE_TRUNCATED};
    case Status::not_archive:
      return {FE_NOT_ARCHIVE, -1};
    case Status::bad_version:
      return {FE_BAD_VERSION, -1};
    case Status::verify_failed:
      return {FE_BAD_CHECKSUM, -1};
  }
  // Reached by ok and by a value outside the enumeration: func is kept, with -1 as the system
  // half.
  return {func, -1};
}

int fail_status(Status st, int func) {
  const ErrorPair e = error_of(st, func);
  return fail_run(e.func, e.sys);
}

}  // namespace kardo
