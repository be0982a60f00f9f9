#!/usr/bin/env bash
# 32-bit build (i686 through g++ -m32, Debian's g++-multilib) running the
# whole test suite. GoogleTest for the target is built from the sources that
# libgtest-dev ships in /usr/src/googletest, xxHash from its header; the
# benchmarks are left out.
#
# usage: .ci/i686.sh [ctest arguments...]
# After the suite, a file past 4 GiB goes through the 32-bit program.
set -euo pipefail
cd "$(dirname "$0")/.."

root=$PWD/build-i686
jobs=$(nproc)
((jobs <= 8)) || jobs=8
# The same large-file and time definitions the project sets for its own
# targets, so that GoogleTest agrees with it on off_t and time_t.
flags="-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"

if [[ ! -f $root/gtest/stamp ]]; then
  echo "building GoogleTest for i686"
  rm -rf "$root/gtest" "$root/gtest-build"
  cmake -S /usr/src/googletest -B "$root/gtest-build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_INSTALL_PREFIX="$root/gtest" -DCMAKE_INSTALL_LIBDIR=lib > /dev/null
  cmake --build "$root/gtest-build" -j "$jobs" > /dev/null
  cmake --install "$root/gtest-build" > /dev/null
  touch "$root/gtest/stamp"
fi

# xxHash for the target, compiled from the implementation its Debian header
# (libxxhash-dev) carries; the host's library is 64-bit only. Every cmake
# and compiler run below, the suite's own too, finds it through the search
# path variables.
xxhash=$root/xxhash/lib/libxxhash.a
if [[ ! -f $xxhash ]]; then
  mkdir -p "$root/xxhash/lib"
  printf '#define XXH_STATIC_LINKING_ONLY\n#define XXH_IMPLEMENTATION\n#include <xxhash.h>\n' \
    > "$root/xxhash/xxhash.c"
  gcc $flags -O2 -fPIC -c "$root/xxhash/xxhash.c" -o "$root/xxhash/xxhash.o"
  ar rcs "$xxhash" "$root/xxhash/xxhash.o"
fi
export CMAKE_LIBRARY_PATH=$root/xxhash/lib LIBRARY_PATH=$root/xxhash/lib

# The package registry is left out so that only the i686 GoogleTest can be
# found, never the host's 64-bit one.
cmake -S . -B "$root/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
  -DCMAKE_PREFIX_PATH="$root/gtest" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DKARDO_BUILD_TESTS=ON -DKARDO_BUILD_BENCH=OFF
gtest_dir=$(sed -n 's/^GTest_DIR:PATH=//p' "$root/build/CMakeCache.txt")
[[ $gtest_dir == "$root/gtest"/* ]] || { echo "GoogleTest found in $gtest_dir, not the i686 build"; exit 1; }
cmake --build "$root/build" -j "$jobs"

# ELF class byte: 1 is a 32-bit program.
class=$(od -An -t u1 -j 4 -N 1 "$root/build/kardo" | tr -d ' ')
[[ $class == 1 ]] || { echo "build-i686/build/kardo is not a 32-bit program (ELF class $class)"; exit 1; }

ctest --test-dir "$root/build" -j "$jobs" --output-on-failure "$@"

# A file past 4 GiB through the 32-bit program (needs large-file support;
# skipped, exit status 77, when the disk lacks about 9 GiB).
status=0
bash bench/big_file.sh "$root/build/kardo" || status=$?
((status == 0 || status == 77)) || exit "$status"
