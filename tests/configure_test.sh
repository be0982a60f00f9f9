#!/usr/bin/env bash
# The program builds with cmake and a compiler alone. With GoogleTest,
# Google Benchmark and xxHash hidden, configure says in one line each that
# the tests and the benchmarks are not built and that the built-in XXH3 is
# used, and the build gives a working kardo that writes the same archive as
# the normal build KARDO; asking for either part explicitly then fails
# configure.
#
# usage: configure_test.sh CMAKE SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER KARDO [CXX_FLAGS]
# WORK_DIR is emptied first and removed when every check passed.
set -euo pipefail

cmake=$1 source=$2 work=$3 generator=$4 cxx=$5 normal_kardo=$6 cxx_flags=${7:-}

fail() {
  echo "FAIL: $*" >&2
  echo "(left for inspection: $work)" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"

# xxHash is looked for with find_library, which has no such switch.
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
        -DKARDO_USE_SYSTEM_XXHASH=OFF)
common=(-S "$source" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx"
        -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_BUILD_TYPE=Release)

# Unset options: configure succeeds and names each missing part once.
log=$work/auto.log
"$cmake" "${common[@]}" -B "$work/auto" "${hidden[@]}" >"$log" 2>&1 ||
  { cat "$log" >&2; fail "configure without the frameworks exited with an error"; }
for what in "GoogleTest.*tests are not built" "Google Benchmark.*benchmarks are not built" \
    "xxHash not found.*using the built-in XXH3"; do
  n=$(grep -c -- "$what" "$log" || true)
  ((n == 1)) || { cat "$log" >&2; fail "configure printed $n lines matching \"$what\", not 1"; }
done
[[ ! -e $work/auto/CTestTestfile.cmake ]] || fail "tests were registered without GoogleTest"

"$cmake" --build "$work/auto" -j 4 >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; fail "the build without the frameworks failed"; }

# The program it built works and hashes as the normal build does: a round
# trip of a file with repeats (1.2 MB, hashed in several pieces), whose
# archive equals the normal build's byte for byte.
exe=$work/auto/kardo
[[ -x $exe ]] || fail "no kardo program was built"
! ldd "$exe" | grep -q libxxhash || fail "kardo links libxxhash although it was hidden"
for i in $(seq 1 30000); do echo "line $i of a file that repeats itself"; done >"$work/sample"
cp "$work/sample" "$work/original"
mkdir "$work/normal"
cp "$work/sample" "$work/normal/sample"
"$exe" -c "$work/sample" >/dev/null || fail "kardo -c exited with $?"
"$normal_kardo" -c "$work/normal/sample" >/dev/null || fail "the normal build's kardo -c exited with $?"
cmp -s "$work/sample.krd" "$work/normal/sample.krd" ||
  fail "the archive differs from the normal build's ($normal_kardo)"
rm "$work/sample"
"$exe" -u "$work/sample.krd" >/dev/null || fail "kardo -u exited with $?"
cmp -s "$work/original" "$work/sample" || fail "the round trip changed the file"

# Explicit requests: configure fails and says which framework is missing.
for request in "KARDO_BUILD_TESTS GoogleTest" "KARDO_BUILD_BENCH Google Benchmark"; do
  option=${request%% *} name=${request#* }
  log=$work/$option.log
  if "$cmake" "${common[@]}" -B "$work/$option" "${hidden[@]}" -D"$option"=ON >"$log" 2>&1; then
    cat "$log" >&2
    fail "-D$option=ON configured although $name is hidden"
  fi
  # cmake wraps long messages, so the words are matched across lines.
  tr -s ' \n' '  ' <"$log" | grep -q "$option is ON but $name was not found" ||
    { cat "$log" >&2; fail "-D$option=ON failed without naming $name"; }
done

rm -rf "$work"
echo "configure and build without GoogleTest, Google Benchmark and xxHash: OK"
