#pragma once

namespace kardo {

// One whole run: parse, run the mode, report. Returns the exit status.
int run(int argc, const char* const* argv);

}  // namespace kardo
