#!/usr/bin/env bash
# Big-endian host: kardo cross-built for s390x (Debian's g++-s390x-linux-gnu,
# static, the built-in XXH3 since no xxHash exists for the target) and run
# under qemu-s390x (qemu-user). It must write the same archives as the
# host's build/kardo, content check included, and restore them.
#
# usage: .ci/big_endian.sh HOST_KARDO
set -euo pipefail
cd "$(dirname "$0")/.."

host_kardo=$(realpath "$1")
root=$PWD/build-s390x
jobs=$(nproc)
((jobs <= 8)) || jobs=8

cmake -S . -B "$root/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=s390x-linux-gnu-g++ -DCMAKE_EXE_LINKER_FLAGS=-static \
  -DKARDO_BUILD_TESTS=OFF -DKARDO_BUILD_BENCH=OFF -DKARDO_USE_SYSTEM_XXHASH=OFF > /dev/null
cmake --build "$root/build" -j "$jobs" --target kardo > /dev/null
exe=$root/build/kardo
# ELF data byte: 2 is big-endian.
data=$(od -An -t u1 -j 5 -N 1 "$exe" | tr -d ' ')
[[ $data == 2 ]] || { echo "$exe is not a big-endian program (ELF data $data)"; exit 1; }

work=$root/files
rm -rf "$work"
mkdir -p "$work/host" "$work/s390x"
# Text and random bytes, past one 32 MiB block, and a few short files.
{ seq 1 3000000; head -c 20000000 /dev/urandom; seq 5 7 9000000; } > "$work/host/mixed"
printf 'x' > "$work/host/one"
: > "$work/host/empty"
seq 1 50 > "$work/host/short"
for f in "$work"/host/*; do
  name=${f##*/}
  cp "$f" "$work/s390x/$name"
  "$host_kardo" -c "$f" > /dev/null
  qemu-s390x "$exe" -c "$work/s390x/$name" > /dev/null
  cmp "$f.krd" "$work/s390x/$name.krd" || { echo "$name: the s390x archive differs"; exit 1; }
  rm "$work/s390x/$name"
  qemu-s390x "$exe" -u "$work/s390x/$name.krd" > /dev/null
  cmp "$f" "$work/s390x/$name" || { echo "$name: the s390x round trip changed the file"; exit 1; }
done
rm -rf "$work"
echo "big-endian (s390x): archives identical to the host's, round trips OK"
