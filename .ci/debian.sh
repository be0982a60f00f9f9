#!/usr/bin/env bash
# Builds the Debian packages from a copy of the working tree (so nothing is
# written beside the clone) with the test suite, as a build daemon does (no
# DEB_BUILD_OPTIONS=nocheck; parallel=N as sbuild sets it), runs lintian on
# them (any error fails), and
# checks what each package holds: the expected files present, none in two
# packages, the man page compressed, the binaries stripped; then builds a C
# and a C++ consumer against the unpacked packages, and imports the Python
# module from them.
#
# usage: .ci/debian.sh        (the packages are left in build-deb/)
set -euo pipefail
cd "$(dirname "$0")/.."

out=$PWD/build-deb
rm -rf "$out"
mkdir -p "$out/src"
tar --exclude=./.git --exclude='./build*' -cf - . | tar -xf - -C "$out/src"

(cd "$out/src" && DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b) \
  > "$out/build.log" 2>&1 || { tail -n 60 "$out/build.log"; echo "dpkg-buildpackage failed"; exit 1; }

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
changes=$out/kardo_${version}_${arch}.changes

echo "== lintian"
# Errors fail the step; warnings and notes are shown (README lists the ones kept).
lintian --fail-on error --display-info "$changes"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

lib=usr/lib/$multiarch
declare -A expected=(
  [kardo]="usr/bin/kardo usr/bin/krd usr/bin/krdcat usr/share/man/man1/kardo.1.gz
           usr/share/man/man1/krd.1.gz usr/share/man/man1/krdcat.1.gz usr/share/doc/kardo/copyright
           usr/share/doc/kardo/changelog.gz usr/share/bash-completion/completions/kardo
           usr/share/bash-completion/completions/krd usr/share/bash-completion/completions/krdcat
           usr/share/kardo/kardo.magic"
  [libkardo0]="$lib/libkardo.so.0 $lib/libkardo.so.0.8.0 usr/share/doc/libkardo0/copyright"
  [libkardo-dev]="usr/include/kardo/kardo.h usr/include/kardo/codec.h $lib/libkardo.a $lib/libkardo_codec.a
                  $lib/libkardo.so $lib/pkgconfig/kardo.pc $lib/cmake/kardo/kardoConfig.cmake
                  $lib/cmake/kardo/kardoConfigVersion.cmake $lib/cmake/kardo/kardoTargets.cmake
                  usr/share/doc/libkardo-dev/copyright"
  [python3-kardo]="usr/lib/python3/dist-packages/kardo/__init__.py usr/lib/python3/dist-packages/kardo/dask.py
                   usr/share/doc/python3-kardo/copyright"
)

echo "== contents"
all=$out/all-files
: > "$all"
packages=(kardo libkardo0 libkardo-dev python3-kardo)
for pkg in "${packages[@]}"; do
  deb=$out/${pkg}_${version}_${arch}.deb
  [[ -f $deb ]] || fail "$deb was not built"
  echo "-- $pkg"
  dpkg-deb -c "$deb"
  # Paths of everything but folders, without the leading "./".
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' > "$out/$pkg.files"
  for f in ${expected[$pkg]}; do
    grep -qxF "$f" "$out/$pkg.files" || fail "$pkg lacks $f"
  done
  grep -q 'usr/share/man/.*[^z]$' "$out/$pkg.files" && fail "$pkg has an uncompressed man page"
  cat "$out/$pkg.files" >> "$all"
  rm -rf "$out/x-$pkg"
  dpkg-deb -x "$deb" "$out/x-$pkg"
done

module=$(grep -x 'usr/lib/python3/dist-packages/kardo/_kardo\.cpython-.*\.so' "$out/python3-kardo.files") ||
  fail "python3-kardo lacks the extension module"

twice=$(sort "$all" | uniq -d)
[[ -z $twice ]] || fail "files in two packages: $twice"

# dh_strip must have taken the symbol tables off the program and the
# library, and the library must carry the SONAME its package is named after.
for f in "$out/x-kardo/usr/bin/kardo" "$out/x-kardo/usr/bin/krd" "$out/x-kardo/usr/bin/krdcat" \
  "$out/x-libkardo0/$lib/libkardo.so.0.8.0" "$out/x-python3-kardo/$module"; do
  readelf -S "$f" | grep -qE '\.(symtab|debug_info)\b' && fail "$f is not stripped"
done
soname=$(readelf -d "$out/x-libkardo0/$lib/libkardo.so.0.8.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == libkardo.so.0 ]] || fail "libkardo.so.0.8.0 has SONAME \"$soname\""
"$out/x-kardo/usr/bin/kardo" -h | grep -qF 'Use : kardo' || fail "the packaged kardo -h failed"

# The packages unpacked together serve an embedder: a C program
# through pkg-config and a C++ one through find_package(kardo), both on
# libkardo.so.0; the C program's archive is byte-identical to kardo -c's.
root=$out/root
rm -rf "$root"
for pkg in "${packages[@]}"; do dpkg-deb -x "$out/${pkg}_${version}_${arch}.deb" "$root"; done
export PKG_CONFIG_PATH=$root/$lib/pkgconfig LD_LIBRARY_PATH=$root/$lib
read -r -a pc <<<"$(pkg-config --cflags --libs kardo)"
includedir=$(realpath -m "$(pkg-config --variable=includedir kardo)")
[[ $includedir == "$root/usr/include" ]] || fail "kardo.pc names $includedir, not the unpacked tree"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror tests/install_consumer_c/main.c -o "$out/consumer_c" "${pc[@]}" ||
  fail "the C consumer did not build against the packages"
ldd "$out/consumer_c" | grep -q "$root/$lib/libkardo.so.0" || fail "the C consumer does not load the packaged library"
seq 1 300000 > "$out/data"
"$out/consumer_c" "$out/data" "$out/lib.krd" "$out/restored" || fail "the C consumer exited with $?"
cmp -s "$out/data" "$out/restored" || fail "the C consumer restored different data"
(cd "$out" && "$root/usr/bin/kardo" -c data > /dev/null) || fail "the packaged kardo -c failed"
cmp -s "$out/data.krd" "$out/lib.krd" || fail "the library wrote another archive than kardo -c"
# The packaged filters: krd into a regular file writes kardo -c's archive,
# and krdcat restores it.
"$root/usr/bin/krd" < "$out/data" > "$out/filter.krd" || fail "the packaged krd failed"
cmp -s "$out/data.krd" "$out/filter.krd" || fail "krd wrote another archive than kardo -c"
"$root/usr/bin/krdcat" "$out/filter.krd" | cmp -s - "$out/data" || fail "the packaged krdcat did not restore"

cmake -S tests/install_consumer -B "$out/consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DKARDO_VERSION="$version" > "$out/consumer.log" 2>&1 &&
  cmake --build "$out/consumer" >> "$out/consumer.log" 2>&1 ||
  { cat "$out/consumer.log"; fail "the CMake consumer did not build against the packages"; }
"$out/consumer/consumer" || fail "the kardo::codec consumer exited with $?"
"$out/consumer/c_api_from_cxx" || fail "the kardo::kardo consumer exited with $?"

# The Python module from the packages, on Debian's interpreter: it loads the
# packaged library and writes the archive kardo -c writes.
PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 - "$out/data" "$out/data.krd" "$root/$lib" <<'EOF' ||
import os, sys, kardo
data, archive, libdir = (open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read(), sys.argv[3])
assert kardo.compress(data) == archive, "kardo.compress differs from kardo -c"
assert kardo.decompress(archive) == data, "kardo.decompress changed the data"
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if "libkardo.so" in line}
assert loaded == {os.path.join(libdir, "libkardo.so.0.8.0")}, f"loaded {loaded}"
EOF
  fail "the packaged Python module failed"

echo "packages ${packages[*]} $version: OK"
