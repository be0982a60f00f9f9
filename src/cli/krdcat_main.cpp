#include "filter.h"

// As krd -d (see krd_main.cpp).
int main(int argc, char** argv) { return kardo::run_krdcat(argc, argv); }
