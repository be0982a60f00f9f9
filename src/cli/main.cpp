#include "console.h"
#include "run.h"
#include "signals.h"
#include "stack_limit.h"

int main(int argc, char** argv) {
  kardo::install_signal_handlers();
  kardo::setup_console();
  return kardo::run_with_stack_room(kardo::run, argc, argv);
}
