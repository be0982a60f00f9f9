// Room on the calling thread's stack for the codec's table.
#pragma once

namespace kardo {

// The codec keeps its table (up to 512 KiB) on the stack. A thread's stack
// grows on demand, and under an address-space limit that growth fails with a
// crash once the block areas have taken the room; touching the room before
// anything is allocated has the kernel map it while it still can.
void reserve_stack_room() noexcept;

}  // namespace kardo
