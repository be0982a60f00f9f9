#include "filter.h"

// Signals keep their defaults: the filter writes no file of its own to
// clean up, and a reader that leaves ends it quietly, as it ends gzip.
int main(int argc, char** argv) { return kardo::run_krd(argc, argv); }
