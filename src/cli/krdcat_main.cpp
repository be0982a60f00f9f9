#include "filter.h"
#include "platform/platform.h"

// As krd -d (see krd_main.cpp).
int main(int argc, char** argv) { return kardo::platform::run_main(argc, argv, kardo::run_krdcat); }
