#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and imports the package kardo
# from there: it must load the library installed beside it (not the build
# tree's) and round-trip some data.
#
# usage: install_test.sh CMAKE BUILD_DIR WORK_DIR PYTHON PACKAGE_DIR [LOADER_DIR]
# PACKAGE_DIR is where the package goes, relative to the prefix.
# WORK_DIR is emptied first and removed when every check passed.
# LOADER_DIR (relative to the prefix) is given for a build for /usr, whose
# module has no RUNPATH: the loader finds the library there on its own
# path once installed, so the scratch prefix's is put on LD_LIBRARY_PATH.
set -euo pipefail
cmake=$1 build=$2 work=$3 python=$4 package_dir=$5 loader_dir=${6:-}
prefix=$work/prefix

fail() {
  echo "FAIL: $*" >&2
  echo "(left for inspection: $work)" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
[[ -f $prefix/$package_dir/kardo/__init__.py ]] || fail "no package kardo in $prefix/$package_dir"

# Run from the work folder, with nothing but the scratch prefix to find it.
loader_path=()
[[ -z $loader_dir ]] || loader_path=(LD_LIBRARY_PATH="$prefix/$loader_dir")
(cd "$work" && env -u LD_LIBRARY_PATH "${loader_path[@]}" PYTHONPATH="$prefix/$package_dir" "$python" - "$prefix" <<'PY') ||
import os, sys, kardo
prefix = os.path.realpath(sys.argv[1])
assert os.path.realpath(kardo.__file__).startswith(prefix), kardo.__file__
data = b"installed kardo\n" * 1000
assert kardo.decompress(kardo.compress(data)) == data
with open("/proc/self/maps") as maps:
    loaded = {os.path.realpath(line.split()[-1]) for line in maps if "libkardo.so" in line}
assert len(loaded) == 1 and loaded.pop().startswith(prefix), f"loaded {loaded}"
PY
  fail "the installed package did not work"
rm -rf "$work"
echo "the package kardo installed into $package_dir: OK"
