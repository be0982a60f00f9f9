/*
 * Gives AsyncSignalsBlocked empty bodies, so holding one here blocks nothing.
 */
#include "platform/platform.h"

namespace kardo::platform {

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept : old_{} {}

AsyncSignalsBlocked::~AsyncSignalsBlocked() = default;

}  // namespace kardo::platform
