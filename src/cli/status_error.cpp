#include "status_error.h"

#include "messages.h"
#include "pending_error.h"

namespace kardo {

int fail_status(Status st, int func) {
  switch (st) {
    case Status::ok:
      break;
    case Status::no_memory:
      return fail_run(func, SE_NO_MEMORY);
    case Status::read_failed:
      return fail_run(func, SE_READ);
    case Status::write_failed:
      return fail_run(func, SE_WRITE);
    case Status::damaged:
      return fail_run(func, SE_DAMAGED);
    case Status::truncated:
      return fail_run(func, SE_TRUNCATED);
    case Status::not_archive:
      return fail_run(FE_NOT_ARCHIVE, -1);
    case Status::bad_version:
      return fail_run(FE_BAD_VERSION, -1);
  }
  return fail_run(func, -1);
}

}  // namespace kardo
