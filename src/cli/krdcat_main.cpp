#include "filter.h"
#include "stack_limit.h"

// As krd -d (see krd_main.cpp).
int main(int argc, char** argv) { return kardo::run_with_stack_room(kardo::run_krdcat, argc, argv); }
