#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <shellapi.h>

#include <bit>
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

// Pages fault in as they are first written.
void prefault(void*, std::size_t) noexcept {}

// Windows' scheduler spreads busy threads over the CPUs itself.
ThreadPlaces::ThreadPlaces() noexcept : saved_{} {}
ThreadPlaces::~ThreadPlaces() = default;
void ThreadPlaces::place(unsigned) noexcept {}
void ThreadPlaces::place_apart(unsigned) noexcept {}

unsigned usable_cpus() noexcept {
  DWORD_PTR process = 0, system = 0;
  // The mask is 0 when the process spans several processor groups.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  return ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
}

unsigned cpu_quota() { return 0; }

bool is_console(int fd) noexcept {
  DWORD mode = 0;
  return ::GetConsoleMode(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &mode) != 0;
}

void set_binary_mode(int fd) noexcept { ::_setmode(fd, _O_BINARY); }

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
