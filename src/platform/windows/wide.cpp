/*
 * Converts NUL-terminated strings between UTF-8 and UTF-16 by asking Windows for the length first
 * and filling a buffer of that length second.
 */
#include "wide.h"

#include <windows.h>

namespace kardo::platform {

std::wstring widen(const char* s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, nullptr, 0);
  // 0 means failure and 1 a lone terminator.
  if (n <= 1) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, w.data(), n);
  // Drops the counted terminator: "ab" gives n = 3, length 2.
  w.resize(static_cast<std::size_t>(n - 1));
  return w;
}

std::string narrow(const wchar_t* s) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

}  // namespace kardo::platform
