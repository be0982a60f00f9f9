// Stack for the threads that code: the coder keeps its 512 KiB table on the
// stack of whichever thread runs it, and the stream drivers touch 768 KiB of
// it before they allocate. Under a lower `ulimit -s` a run would crash half
// way and leave its temporary file behind.
#pragma once

namespace kardo {

using Job = int (*)(int argc, const char* const* argv);

// Runs job(argc, argv) with 2 MiB of stack and returns its status. Threads
// started later get at least as much. Where the stack limit cannot be raised
// that far (its hard limit is lower), the job runs on a thread of its own,
// whose stack the limit does not bound, while this one waits with the
// interrupts blocked so that they reach the job's threads. Called first
// thing, before any other thread exists.
int run_with_stack_room(Job job, int argc, const char* const* argv);

}  // namespace kardo
