#include "console.h"
#include "platform/platform.h"
#include "run.h"
#include "signals.h"

int main(int argc, char** argv) {
  kardo::install_signal_handlers();
  kardo::setup_console();
  return kardo::platform::run_main(argc, argv, kardo::run);
}
