#pragma once

namespace kardo {

// A terminal sees every message at once (progress lines end in "\r");
// a file or pipe gets 4 KiB blocks, all written out before exit.
void setup_console();

}  // namespace kardo
