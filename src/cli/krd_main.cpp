#include "filter.h"
#include "platform/platform.h"

// Signals keep their defaults: the filter writes no file of its own to
// clean up, and a reader that leaves ends it quietly, as it ends gzip.
int main(int argc, char** argv) { return kardo::platform::run_main(argc, argv, kardo::run_krd); }
