/*
 * Leaves both operations empty, as Windows has neither signal masks nor SIGPIPE.
 */
#include "platform/platform.h"

namespace kardo::platform {

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept : old_{} {}

AsyncSignalsBlocked::~AsyncSignalsBlocked() = default;

void raise_broken_pipe(int) noexcept {}

}  // namespace kardo::platform
