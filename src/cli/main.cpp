/*
 * Sets up interrupt handling and console buffering, then runs the command line.
 */
#include "console.h"
#include "platform/interrupts.h"
#include "platform/platform.h"
#include "run.h"

int main(int argc, char** argv) {
  kardo::platform::install_interrupt_handlers();
  kardo::setup_console();
  return kardo::platform::run_main(argc, argv, kardo::run);
}
