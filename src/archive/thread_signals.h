// The threads a run starts take no asynchronous signals: those go to the
// caller's threads, as a program that never heard of ours expects, and a
// caller that writes on its own thread knows no write is under way when
// its handler runs there.
#pragma once

#include "platform/platform.h"

namespace kardo {

using platform::AsyncSignalsBlocked;

}  // namespace kardo
