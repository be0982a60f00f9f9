// UTF-8 and the UTF-16 of the wide Windows calls.
#pragma once

#include <string>

namespace kardo::platform {

// Empty when s is not valid UTF-8 (or is empty).
std::wstring widen(const char* s);
std::string narrow(const wchar_t* s);

}  // namespace kardo::platform
