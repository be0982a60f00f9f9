#!/usr/bin/env bash
# Windows build (mingw-w64, x86_64-w64-mingw32-g++-posix) tested under wine:
# the GoogleTest suite built for the target, then a set of inputs whose
# archives from kardo.exe must equal the native program's byte for byte and
# restore on both, then the release ZIP and what it holds.
#
# usage: .ci/windows.sh NATIVE_KARDO
set -euo pipefail
cd "$(dirname "$0")/.."

native=$(realpath "$1")
root=$PWD/build-windows
jobs=$(nproc)
((jobs <= 6)) || jobs=6

cmake -S . -B "$root" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DKARDO_GTEST_SOURCE=/usr/src/googletest -DKARDO_BUILD_BENCH=OFF > /dev/null
cmake --build "$root" -j "$jobs"

# Only system DLLs: the C++ runtime, libgcc and winpthread are linked in.
for f in "$root/kardo.exe" "$root/krd.exe" "$root/krdcat.exe" "$root/src/capi/kardo.dll"; do
  imports=$(x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  echo "$(basename "$f") imports: $(echo $imports)"
  if grep -qvE '^(kernel32|msvcrt|shell32|user32|advapi32)\.dll$' <<< "$imports"; then
    echo "$(basename "$f") needs a DLL that a bare Windows lacks"
    exit 1
  fi
done

# A prefix of its own, set up once; one wine server kept for the whole step
# so that each of the many short runs starts warm.
export WINEPREFIX=$root/wineprefix WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
# (Debian's wineserver script passes -p0, so the server binary is started
# itself.) One left from an earlier run is stopped first.
server=/usr/lib/wine/wineserver64
[[ -x $server ]] || server=wineserver
# In the foreground of a background job, so that its id is known (the flush
# order test traces it).
wineserver -k 2> /dev/null || true
"$server" -f -p60 < /dev/null > /dev/null 2>&1 &
server_pid=$!
# Ready once it listens, in the folder it works in.
for _ in $(seq 1 100); do
  [[ -S /proc/$server_pid/cwd/socket ]] && break
  sleep 0.1
done
trap 'wineserver -k || true' EXIT
[[ -f $WINEPREFIX/system.reg ]] || wineboot --init < /dev/null > /dev/null 2>&1
# The first program starts wine's background services, which keep the
# descriptors they inherit: they must not get a pipe that ctest waits on.
wine "$root/kardo.exe" -h < /dev/null > /dev/null 2>&1

ctest --test-dir "$root" --output-on-failure -j "$jobs"

# A replaced output is flushed before its rename.
status=0
bash tests/windows_flush_order_test.sh "$root/kardo.exe" "$server_pid" || status=$?
((status == 0 || status == 77))

# Archives: kardo.exe's equal the native program's, and each restores the
# other's.
work=$root/round-trip
rm -rf "$work"
mkdir -p "$work/native" "$work/windows"
inputs=()
add() { inputs+=("$1"); }
: > "$work/empty"; add empty
for n in 1 2 3 4 5; do head -c "$n" /dev/urandom > "$work/b$n"; add "b$n"; done
block=33554432
for n in $((block - 1)) $block $((block + 1)); do
  { yes 'kardo round trip line, with some repetition in it' || true; } | head -c "$n" > "$work/text$n"
  add "text$n"
done
head -c $((block + 1)) /dev/urandom > "$work/random"; add random
printf 'a\r\nb\nc\x1a\x00d\r' > "$work/awkward"; add awkward
corpus=${KARDO_CORPUS:-$PWD/../shared/corpus/silesia}
for name in dickens mr ooffice xml; do
  if [[ -f $corpus/$name ]]; then
    cp "$corpus/$name" "$work/$name"
    add "$name"
  fi
done
for name in "${inputs[@]}"; do
  cp "$work/$name" "$work/native/$name"
  cp "$work/$name" "$work/windows/$name"
  (cd "$work/native" && "$native" -c "$name" > /dev/null)
  (cd "$work/windows" && wine "$root/kardo.exe" -c "$name" > /dev/null)
  cmp "$work/native/$name.krd" "$work/windows/$name.krd"
  rm "$work/native/$name" "$work/windows/$name"
  # Each restores the other's archive.
  cp "$work/native/$name.krd" "$work/windows/$name.n.krd"
  (cd "$work/windows" && wine "$root/kardo.exe" -u "$name.n.krd" > /dev/null)
  cmp "$work/$name" "$work/windows/$name.n"
  (cd "$work/native" && "$native" -u "$name.krd" > /dev/null)
  cmp "$work/$name" "$work/native/$name"
  rm -f "$work/native/$name"* "$work/windows/$name"*
done
echo "round trip: ${#inputs[@]} inputs, the same archives from kardo.exe"

# The standard streams and the filters, through pipes: the same archives
# as the native filter's (header first, as for any output that cannot go
# back), and restored.
native_dir=$(dirname "$native")
for name in text$block awkward; do
  "$native_dir/krd" < "$work/$name" | cat > "$work/native.krd"
  cat "$work/$name" | wine "$root/krd.exe" | cat > "$work/windows.krd"
  cmp "$work/native.krd" "$work/windows.krd"
  cat "$work/windows.krd" | wine "$root/krdcat.exe" | cmp - "$work/$name"
  # To files, which take the header last, with its check.
  wine "$root/kardo.exe" -c - < "$work/$name" > "$work/dash.krd" 2> /dev/null
  "$native" -c - < "$work/$name" > "$work/native-dash.krd" 2> /dev/null
  cmp "$work/native-dash.krd" "$work/dash.krd"
  wine "$root/kardo.exe" -u - < "$work/dash.krd" 2> /dev/null | cmp - "$work/$name"
  # -t restores into NUL: a good archive passes, one cut short fails, and
  # neither leaves a file.
  (cd "$work" && wine "$root/kardo.exe" -t dash.krd > /dev/null)
  head -c -3 "$work/dash.krd" > "$work/cut.krd"
  if (cd "$work" && wine "$root/kardo.exe" -t cut.krd > /dev/null); then
    echo "kardo.exe -t passed an archive cut short"
    exit 1
  fi
  [[ ! -e $work/dash && ! -e $work/cut ]]
done
echo "standard streams and filters: the same archives through pipes"
rm -rf "$work"

# The release ZIP.
(cd "$root" && cpack > /dev/null)
zip=$(ls "$root"/kardo-*-win64.zip)
listing=$(unzip -Z1 "$zip")
for want in bin/kardo.exe bin/krd.exe bin/krdcat.exe bin/kardo.dll lib/libkardo.dll.a lib/libkardo.a include/kardo/kardo.h \
    share/doc/kardo/README.md share/doc/kardo/LICENSE share/doc/kardo/kardo.txt; do
  grep -q "/$want\$" <<< "$listing" || { echo "$(basename "$zip") lacks $want"; exit 1; }
done
echo "$(basename "$zip"): $(wc -l <<< "$listing") entries"
