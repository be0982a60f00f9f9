#!/usr/bin/env bash
# Installs a build tree into a scratch prefix and checks what the installed
# tree offers: the program, its manual page, and a codec package that a
# separate project finds with find_package(kardo), links and runs.
#
# usage: install_test.sh CMAKE BUILD_DIR CONSUMER_SOURCE WORK_DIR VERSION
#                        GENERATOR CXX_COMPILER CONFIG [CXX_FLAGS]
# WORK_DIR is emptied first and removed when every check passed.
set -euo pipefail

cmake=$1 build=$2 consumer=$3 work=$4 version=$5 generator=$6 cxx=$7 config=$8
cxx_flags=${9:-}
prefix=$work/prefix

fail() {
  echo "FAIL: $*" >&2
  echo "(left for inspection: $work)" >&2
  exit 1
}

# Runs a command quietly; shows its output only when it fails.
quiet() {
  local log=$work/last.log
  local status=0
  "$@" >"$log" 2>&1 || status=$?
  ((status == 0)) || { cat "$log" >&2; fail "exit status $status: $*"; }
}

rm -rf "$work"
mkdir -p "$work"

quiet "$cmake" --install "$build" --prefix "$prefix" --config "$config"

[[ -x $prefix/bin/kardo ]] || fail "bin/kardo was not installed"
help=$("$prefix/bin/kardo" -h) || fail "installed kardo -h exited with $?"
grep -qF 'Use : kardo [-c] [-u] [-h] file' <<<"$help" || fail "kardo -h printed: $help"
[[ -s $prefix/share/man/man1/kardo.1 ]] || fail "share/man/man1/kardo.1 was not installed"
[[ -f $prefix/include/kardo/codec.h ]] || fail "include/kardo/codec.h was not installed"
[[ -n $(find "$prefix" -name libkardo_codec.a) ]] || fail "libkardo_codec.a was not installed"

# The package registry is left out so that only the scratch prefix can
# satisfy find_package.
quiet "$cmake" -S "$consumer" -B "$work/consumer" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_BUILD_TYPE="$config" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DKARDO_VERSION="$version"
found=$(sed -n 's/^kardo_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")
[[ $found == "$prefix"/* ]] || fail "find_package(kardo) used $found, not the scratch prefix"
quiet "$cmake" --build "$work/consumer" --config "$config"

exe=$(find "$work/consumer" -type f -name consumer -perm -u+x | head -n 1)
[[ -n $exe ]] || fail "the consumer executable was not built"
"$exe" || fail "the consumer exited with $?"

rm -rf "$work"
echo "installed tree and kardo::codec consumer: OK"
