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
for f in bin/krd bin/krdcat share/man/man1/krd.1 share/man/man1/krdcat.1 share/kardo/kardo.magic \
  share/bash-completion/completions/kardo share/bash-completion/completions/krd \
  share/bash-completion/completions/krdcat; do
  [[ -s $prefix/$f ]] || fail "$f was not installed"
done
[[ -f $prefix/include/kardo/codec.h ]] || fail "include/kardo/codec.h was not installed"
[[ -n $(find "$prefix" -name libkardo_codec.a) ]] || fail "libkardo_codec.a was not installed"
[[ -f $prefix/include/kardo/kardo.h ]] || fail "include/kardo/kardo.h was not installed"
libdir=$(dirname "$(find "$prefix" -name libkardo.so.0 | head -n 1)")
[[ -L $libdir/libkardo.so.0 && -L $libdir/libkardo.so && -f $libdir/libkardo.a ]] ||
  fail "libkardo.so.0, libkardo.so and libkardo.a were not installed together"
soname=$(objdump -p "$libdir/libkardo.so.0" | awk '$1 == "SONAME" {print $2}')
[[ $soname == libkardo.so.0 ]] || fail "SONAME is '$soname'"
# Only the C API is exported.
others=$(nm -D --defined-only "$libdir/libkardo.so.0" | awk '$2 ~ /[TDBRW]/ && $3 !~ /^kardo_/')
[[ -z $others ]] || fail "libkardo.so.0 exports more than kardo_*: $others"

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

exe=$(find "$work/consumer" -type f -name c_api_from_cxx -perm -u+x | head -n 1)
[[ -n $exe ]] || fail "c_api_from_cxx was not built"
LD_LIBRARY_PATH=$libdir "$exe" || fail "c_api_from_cxx exited with $?"

# A C99 program through pkg-config, linked once against the shared library
# and once statically; its archive must be byte-identical to the program's.
export PKG_CONFIG_PATH=$libdir/pkgconfig
read -r -a pc_cflags <<<"$(pkg-config --cflags kardo)"
read -r -a pc_libs <<<"$(pkg-config --libs kardo)"
read -r -a pc_static <<<"$(pkg-config --static --libs-only-other --libs-only-l kardo | sed 's/-lkardo//')"
read -r -a flags <<<"$cxx_flags"
cc=${CC:-cc}
c_src=$consumer/../install_consumer_c/main.c
quiet "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "${flags[@]}" "${pc_cflags[@]}" \
  "$c_src" -o "$work/consumer_c" "${pc_libs[@]}"
quiet "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "${flags[@]}" "${pc_cflags[@]}" \
  "$c_src" -o "$work/consumer_c_static" "$libdir/libkardo.a" "${pc_static[@]}"
if ldd "$work/consumer_c_static" | grep -q libkardo; then fail "the static consumer loads libkardo.so"; fi
head -c 3000000 /dev/urandom > "$work/data"
seq 1 400000 >> "$work/data"
for c in consumer_c consumer_c_static; do
  rm -f "$work/data.krd" "$work/restored"
  LD_LIBRARY_PATH=$libdir "$work/$c" "$work/data" "$work/lib.krd" "$work/restored" ||
    fail "$c exited with $?"
  cmp -s "$work/data" "$work/restored" || fail "$c restored different data"
  (cd "$work" && "$prefix/bin/kardo" -c data > /dev/null) || fail "kardo -c failed"
  cmp -s "$work/data.krd" "$work/lib.krd" || fail "$c wrote another archive than kardo -c"
  mv "$work/data" "$work/data.orig"
  cp "$work/lib.krd" "$work/data.krd"
  (cd "$work" && "$prefix/bin/kardo" -u data.krd > /dev/null) || fail "kardo -u of $c's archive failed"
  cmp -s "$work/data" "$work/data.orig" || fail "kardo -u restored $c's archive wrongly"
done

rm -rf "$work"
echo "installed tree, kardo::codec, kardo::kardo and pkg-config consumers: OK"
