#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what clang-format makes of
# it with the repository's .clang-format; prints the differences.
#
# usage: .ci/format.sh            (CLANG_FORMAT overrides the program)
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format-14}
command -v "$clang_format" > /dev/null ||
  { echo "$clang_format not found (Debian: apt-get install clang-format-14)"; exit 1; }

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
((${#files[@]} > 0)) || { echo "no C or C++ files tracked"; exit 1; }
"$clang_format" --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files OK"
