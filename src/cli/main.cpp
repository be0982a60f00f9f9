#include "console.h"
#include "run.h"

int main(int argc, char** argv) {
  kardo::setup_console();
  return kardo::run(argc, argv);
}
