#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <shellapi.h>

#include <bit>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "wide.h"

namespace kardo::platform {

// Large pages need a privilege ordinary accounts lack, so alignment only.
void* allocate_aligned(std::size_t align, std::size_t size) noexcept {
  return ::_aligned_malloc(size, align);
}

void free_aligned(void* p) noexcept { ::_aligned_free(p); }

unsigned usable_cpus() noexcept {
  DWORD_PTR process = 0, system = 0;
  // The mask is 0 when the process spans several processor groups.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  return ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
}

bool stdout_is_console() noexcept {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void set_stdout_binary() noexcept { ::_setmode(::_fileno(stdout), _O_BINARY); }

int run_main(int argc, char** argv, Job job) {
  // The narrow arguments are in the ANSI code page, which cannot hold every
  // name; the wide command line can.
  int wargc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc);
  if (wargv == nullptr) return job(argc, argv);
  std::vector<std::string> args;
  for (int i = 0; i < wargc; ++i) args.push_back(narrow(wargv[i]));
  ::LocalFree(wargv);
  std::vector<const char*> ptrs;
  for (const auto& a : args) ptrs.push_back(a.c_str());
  ptrs.push_back(nullptr);
  return job(wargc, ptrs.data());
}

}  // namespace kardo::platform
