#include "filter.h"
#include "platform/platform.h"
#include "stack_limit.h"

// Signals keep their defaults: the filter writes no file of its own to
// clean up, and a reader that leaves ends it quietly, as it ends gzip.
int main(int argc, char** argv) {
  return kardo::platform::run_main(argc, argv, [](int n, const char* const* args) {
    return kardo::run_with_stack_room(kardo::run_krd, n, args);
  });
}
