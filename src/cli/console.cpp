#include "console.h"

#include <cstdio>

#include "platform/platform.h"

namespace kardo {

void setup_console() {
  platform::set_stdout_binary();
  if (platform::stdout_is_console())
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  else
    std::setvbuf(stdout, nullptr, _IOFBF, 4096);
}

}  // namespace kardo
