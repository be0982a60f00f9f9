#include "console.h"
#include "platform/platform.h"
#include "run.h"
#include "signals.h"
#include "stack_limit.h"

int main(int argc, char** argv) {
  kardo::install_signal_handlers();
  kardo::setup_console();
  return kardo::platform::run_main(argc, argv, [](int n, const char* const* args) {
    return kardo::run_with_stack_room(kardo::run, n, args);
  });
}
