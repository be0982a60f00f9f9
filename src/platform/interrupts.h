// Interrupts: a run that is stopped leaves no half-written file behind.
#pragma once

namespace kardo::platform {

// Installed once, before any file is created. The output being written
// (AtomicOutput) is cleaned up, then the process ends as interrupted
// programs do there:
// - POSIX: SIGINT, SIGTERM and SIGHUP end it by the same signal, so that
//   the parent sees the usual status; one of them that was ignored when the
//   process started (nohup, a background job) stays ignored. SIGPIPE and
//   SIGXFSZ are ignored: writes then fail with EPIPE or EFBIG and are
//   reported, instead of a silent death.
// - Windows: Ctrl-C, Ctrl-Break and closing the console end it with the
//   status of a program stopped by Ctrl-C (STATUS_CONTROL_C_EXIT).
void install_interrupt_handlers() noexcept;

}  // namespace kardo::platform
