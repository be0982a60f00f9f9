#include "console.h"

#include <cstdio>
#include <unistd.h>

namespace kardo {

void setup_console() {
  if (::isatty(STDOUT_FILENO))
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  else
    std::setvbuf(stdout, nullptr, _IOFBF, 4096);
}

}  // namespace kardo
