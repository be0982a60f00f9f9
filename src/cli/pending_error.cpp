/*
 * Holds each thread's pending failure pair; a later set_error replaces only the indices it names.
 */
#include "pending_error.h"

namespace kardo {

thread_local int func_error = -1;
thread_local int sys_error = -1;

void set_error(int func, int sys) noexcept {
  if (func != -1) func_error = func;
  if (sys != -1) sys_error = sys;
}

void clear_errors() noexcept {
  func_error = -1;
  sys_error = -1;
}

}  // namespace kardo
