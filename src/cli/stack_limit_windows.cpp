// Every thread's stack is reserved from the size the program's image sets
// (the link option in CMakeLists.txt), which covers the coder's table.
#include "stack_limit.h"

namespace kardo {

int run_with_stack_room(Job job, int argc, const char* const* argv) { return job(argc, argv); }

}  // namespace kardo
