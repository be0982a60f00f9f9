// The interrupt interface of signals.h over the console's control events.
#include "platform/interrupts.h"
#include "signals.h"

namespace kardo {

void install_signal_handlers() { platform::install_interrupt_handler(); }

InterruptsBlocked::InterruptsBlocked() noexcept { platform::block_interrupts(); }

InterruptsBlocked::~InterruptsBlocked() { platform::unblock_interrupts(); }

bool on_interrupt_remove(int, const char* path) noexcept { return platform::on_interrupt_remove(path); }

void on_interrupt_empty(int fd) noexcept { platform::on_interrupt_empty(fd); }

void on_interrupt_nothing() noexcept { platform::on_interrupt_nothing(); }

}  // namespace kardo
