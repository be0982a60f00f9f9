// Console interrupts on Windows (Ctrl-C, Ctrl-Break, closing the console):
// the registered cleanup is undone, then the process ends with the status a
// program stopped by Ctrl-C has (STATUS_CONTROL_C_EXIT). The POSIX program
// keeps its signal handling in src/cli.
#pragma once

namespace kardo::platform {

void install_interrupt_handler() noexcept;

// While at least one block is held (per thread, nestable), an interrupt
// waits, so that creating or renaming a file and registering it are one
// step.
void block_interrupts() noexcept;
void unblock_interrupts() noexcept;

// What an interrupt undoes; at most one registration at a time. Call with
// interrupts blocked. False when the name cannot be kept.
bool on_interrupt_remove(const char* path) noexcept;  // remove the file
void on_interrupt_empty(int fd) noexcept;             // cut it to 0 bytes
void on_interrupt_nothing() noexcept;

}  // namespace kardo::platform
