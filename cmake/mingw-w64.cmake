# Cross-building kardo.exe and kardo.dll for 64-bit Windows with Debian's
# mingw-w64 (g++-mingw-w64-x86-64-posix: the posix thread model, which
# std::thread needs):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Tests then run under wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KARDO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KARDO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KARDO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KARDO_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KARDO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(KARDO_WINE NAMES wine)
if(KARDO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KARDO_WINE})
endif()
