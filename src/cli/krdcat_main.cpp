#include "filter.h"
#include "platform/platform.h"
#include "stack_limit.h"

// As krd -d (see krd_main.cpp).
int main(int argc, char** argv) {
  return kardo::platform::run_main(argc, argv, [](int n, const char* const* args) {
    return kardo::run_with_stack_room(kardo::run_krdcat, n, args);
  });
}
