#include "console.h"
#include "run.h"
#include "signals.h"

int main(int argc, char** argv) {
  kardo::install_signal_handlers();
  kardo::setup_console();
  return kardo::run(argc, argv);
}
