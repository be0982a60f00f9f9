#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "handle.h"
#include "platform/platform.h"
#include "wide.h"

namespace kardo::platform {

HANDLE handle_of(int fd) noexcept {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

int adopt_handle(HANDLE h, int flags) noexcept {
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

int open_for_reading(const char* name) noexcept {
  try {
    const std::wstring wide = widen(name);
    if (wide.empty()) return -1;
    const HANDLE h =
        ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return adopt_handle(h, _O_RDONLY);
  } catch (...) {
    return -1;
  }
}

int open_discarding() noexcept {
  return adopt_handle(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                      _O_WRONLY);
}

bool close_file(int fd) noexcept { return ::_close(fd) == 0; }

bool file_info(int fd, FileInfo& info) noexcept {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  info = FileInfo{};
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    // Pipes and consoles: no identity, never the same as a file on disk.
    info.kind = FileKind::other;
    info.id = FileId{~std::uint64_t{0}, reinterpret_cast<std::uintptr_t>(h)};
    return true;
  }
  BY_HANDLE_FILE_INFORMATION bh;
  if (!::GetFileInformationByHandle(h, &bh)) return false;
  info.kind = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::directory : FileKind::regular;
  if (info.kind == FileKind::regular) info.size = (std::uint64_t{bh.nFileSizeHigh} << 32) | bh.nFileSizeLow;
  info.id = FileId{bh.dwVolumeSerialNumber, (std::uint64_t{bh.nFileIndexHigh} << 32) | bh.nFileIndexLow};
  const auto stamp = [](const FILETIME& t) {
    return static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
  };
  info.accessed = stamp(bh.ftLastAccessTime);
  info.modified = stamp(bh.ftLastWriteTime);
  info.read_only = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  return true;
}

std::int64_t tell(int fd) noexcept {
  const HANDLE h = handle_of(fd);
  // Pipes and consoles accept a seek and report nonsense.
  if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK) return -1;
  LARGE_INTEGER zero{}, at{};
  if (!::SetFilePointerEx(h, zero, &at, FILE_CURRENT)) return -1;
  return at.QuadPart;
}

bool seek_to(int fd, std::int64_t at) noexcept {
  const HANDLE h = handle_of(fd);
  LARGE_INTEGER to{};
  to.QuadPart = at;
  return h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_DISK &&
         ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN);
}

bool truncate_to(int fd, std::int64_t size) noexcept {
  const std::int64_t was = tell(fd);
  if (was < 0 || !seek_to(fd, size)) return false;
  const bool ok = ::SetEndOfFile(handle_of(fd)) != 0;
  return seek_to(fd, was) && ok;
}

// The C runtime's append flag acts only in its own _write, which nothing
// here calls: every write goes where the offset says.
bool writes_append(int) noexcept { return false; }

bool in_memory_file(int) noexcept { return false; }

// A pipe's buffer is set when it is made (CreatePipe).
void widen_pipe(int) noexcept {}

// Keeps each call well below the 4 GiB a DWORD counts.
static constexpr DWORD kMaxIo = DWORD{1} << 30;

static DWORD chunk(std::size_t n) noexcept { return n < kMaxIo ? static_cast<DWORD>(n) : kMaxIo; }

// One ReadFile: bytes read, 0 at the end (a pipe whose writer closed it ends
// the same way), -1 on error.
static std::ptrdiff_t read_once(HANDLE h, std::uint8_t* buf, std::size_t n) noexcept {
  DWORD got = 0;
  if (::ReadFile(h, buf, chunk(n), &got, nullptr)) return got;
  const DWORD e = ::GetLastError();
  return e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF ? 0 : -1;
}

std::ptrdiff_t read_full(int fd, std::uint8_t* buf, std::size_t n) noexcept {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  std::size_t got = 0;
  while (got < n) {
    const std::ptrdiff_t r = read_once(h, buf + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t read_full_at(int fd, std::uint8_t* buf, std::size_t n, std::int64_t at) noexcept {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  std::size_t got = 0;
  while (got < n) {
    // A positional read on a synchronous handle also moves its offset.
    OVERLAPPED o{};
    const auto from = static_cast<std::uint64_t>(at) + got;
    o.Offset = static_cast<DWORD>(from);
    o.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD r = 0;
    if (!::ReadFile(h, buf + got, chunk(n - got), &r, &o)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (r == 0) break;
    got += r;
  }
  return static_cast<std::ptrdiff_t>(got);
}

// Whether h has data (or its end) to read: 1, or 0 when not yet. A pipe that
// cannot be peeked at (a socket, say) is read directly: ReadFile then waits,
// or tells the error.
static int readable(HANDLE h, DWORD type) noexcept {
  if (type == FILE_TYPE_PIPE) {
    DWORD avail = 0;
    if (::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return avail > 0 ? 1 : 0;
    return 1;
  }
  if (type == FILE_TYPE_CHAR) return ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 1 : 0;
  return 1;
}

std::ptrdiff_t read_full_unless(int fd, std::uint8_t* buf, std::size_t n,
                                const std::atomic<bool>& cancel) noexcept {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const DWORD type = ::GetFileType(h);
  constexpr DWORD kStepMs = 10;
  std::size_t got = 0;
  while (got < n) {
    if (cancel.load(std::memory_order_relaxed)) return -1;
    if (readable(h, type) == 0) {
      ::Sleep(kStepMs);
      continue;
    }
    const std::ptrdiff_t r = read_once(h, buf + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::ptrdiff_t>(got);
}

Readiness wait_readable(int fd, int timeout_ms) noexcept {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return Readiness::failed;
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_CHAR) {
    const DWORD r = ::WaitForSingleObject(h, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return r == WAIT_OBJECT_0  ? Readiness::ready
           : r == WAIT_TIMEOUT ? Readiness::timed_out
                               : Readiness::failed;
  }
  // A pipe has no wait of its own: it is looked at in short steps.
  constexpr DWORD kStepMs = 10;
  const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (readable(h, type) != 0) return Readiness::ready;
    if (timeout_ms >= 0 && ::GetTickCount64() >= until) return Readiness::timed_out;
    ::Sleep(kStepMs);
  }
}

std::ptrdiff_t read_some(int fd, std::uint8_t* buf, std::size_t n) noexcept {
  const HANDLE h = handle_of(fd);
  return h == INVALID_HANDLE_VALUE ? -1 : read_once(h, buf, n);
}

bool write_all(int fd, const std::uint8_t* buf, std::size_t n) noexcept {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  while (n > 0) {
    DWORD w = 0;
    if (!::WriteFile(h, buf, chunk(n), &w, nullptr) || w == 0) return false;
    buf += w;
    n -= w;
  }
  return true;
}

bool write_all_at(int fd, const std::uint8_t* buf, std::size_t n, std::int64_t at) noexcept {
  const HANDLE h = handle_of(fd);
  // A positional write on a synchronous handle moves its offset too; it is
  // put back afterwards.
  const std::int64_t was = tell(fd);
  if (was < 0) return false;
  bool ok = true;
  while (ok && n > 0) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at));
    o.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
    DWORD w = 0;
    ok = ::WriteFile(h, buf, chunk(n), &w, &o) && w != 0;
    buf += w;
    at += w;
    n -= w;
  }
  return seek_to(fd, was) && ok;
}

}  // namespace kardo::platform
