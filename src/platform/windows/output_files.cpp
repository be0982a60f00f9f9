/*
 * Carries out the steps by which a finished file takes another's place: look at the target, create
 * a temporary file beside it, flush, rename or delete. Each name handed to Windows is widened from
 * UTF-8 first, and an empty result counts as failure. New handles go through adopt_handle, so
 * callers hold descriptors that own them. Exceptions from building strings are turned into the
 * failure result, which keeps the functions noexcept.
 */
#include <fcntl.h>
#include <windows.h>

#include <cstdint>

#include "handle.h"
#include "output_files.h"
#include "wide.h"

namespace kardo::platform {
namespace {

// Readers of the file being written are let in, and so is removing it (an
// interrupt removes the temporary file while it is still open).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// "dir\" of "dir\name", "" for a bare name; Windows takes both slashes and a
// drive prefix.
std::string folder_of(const std::string& path) {
  // The colon counts as a separator: "C:name" gives "C:", so the temporary file's leading dot
  // lands after the drive prefix.
  const auto cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

}  // namespace

Probe probe_file(const char* name, FileInfo& info) noexcept {
  try {
    const std::wstring wide = widen(name);
    if (wide.empty()) return Probe::failed;
    // Backup semantics let a directory be opened too, so it is reported as found; asking for
    // attributes alone requests no access to the data.
    const HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = ::GetLastError();
      // Other errors, such as denied access, do not prove the name is free, so they must not pass
      // for absent.
      return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? Probe::absent : Probe::failed;
    }
    const int fd = adopt_handle(h, _O_RDONLY);
    if (fd < 0) return Probe::failed;
    const bool ok = file_info(fd, info);
    close_file(fd);
    return ok ? Probe::found : Probe::failed;
  } catch (...) {
    return Probe::failed;
  }
}

int open_for_writing(const char* name) noexcept {
  try {
    const std::wstring wide = widen(name);
    if (wide.empty()) return -1;
    return adopt_handle(::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr),
                        _O_WRONLY);
  } catch (...) {
    return -1;
  }
}

int create_temporary(const std::string& target, std::string& temp) noexcept {
  try {
    const std::string folder = folder_of(target);
    std::string base = target.substr(folder.size());
    if (base.size() > 200) base.resize(200);
    LARGE_INTEGER t{};
    ::QueryPerformanceCounter(&t);
    // The process id fills the high half, so processes reading the same counter value start apart.
    // x carries over between attempts, so a retry continues the sequence.
    std::uint64_t x = static_cast<std::uint64_t>(t.QuadPart) ^ (std::uint64_t{::GetCurrentProcessId()} << 32);
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = folder + "." + base + ".";
      for (int i = 0; i < 6; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        name += kDigits[x % (sizeof kDigits - 1)];
      }
      const std::wstring wide = widen(name.c_str());
      if (wide.empty()) return -1;
      const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        // CREATE_NEW never opens an existing file; a taken name is the one error that another name
        // can cure.
        if (::GetLastError() == ERROR_FILE_EXISTS) continue;
        return -1;
      }
      const int fd = adopt_handle(h, _O_RDWR);
      // adopt_handle has already closed h here, leaving just the file itself to delete.
      if (fd < 0) {
        ::DeleteFileW(wide.c_str());
        return -1;
      }
      temp = std::move(name);
      return fd;
    }
  } catch (...) {
  }
  return -1;
}

bool flush_file(int fd) noexcept { return ::FlushFileBuffers(handle_of(fd)) != 0; }

bool replace_file(const std::string& from, const std::string& to) noexcept {
  try {
    const std::wstring f = widen(from.c_str()), t = widen(to.c_str());
    return !f.empty() && !t.empty() &&
           ::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  } catch (...) {
    return false;
  }
}

bool remove_file(const std::string& name) noexcept {
  try {
    const std::wstring w = widen(name.c_str());
    return !w.empty() && ::DeleteFileW(w.c_str()) != 0;
  } catch (...) {
    return false;
  }
}

void take_times(int fd, const FileInfo& source) noexcept {
  const auto filetime = [](std::int64_t stamp) {
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(stamp));
    t.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(stamp) >> 32);
    return t;
  };
  const FILETIME accessed = filetime(source.accessed), modified = filetime(source.modified);
  // The null leaves the creation time as it is.
  if (!::SetFileTime(handle_of(fd), nullptr, &accessed, &modified)) {
    // Times are a courtesy; the data is what the run promised.
  }
}

}  // namespace kardo::platform
