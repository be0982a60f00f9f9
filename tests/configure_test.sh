#!/usr/bin/env bash
# The program builds with cmake and a compiler alone. With GoogleTest and
# Google Benchmark hidden from find_package, configure says in one line each
# that the tests and the benchmarks are not built, and the build gives a
# working kardo; asking for either part explicitly then fails configure.
#
# usage: configure_test.sh CMAKE SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER [CXX_FLAGS]
# WORK_DIR is emptied first and removed when every check passed.
set -euo pipefail

cmake=$1 source=$2 work=$3 generator=$4 cxx=$5 cxx_flags=${6:-}

fail() {
  echo "FAIL: $*" >&2
  echo "(left for inspection: $work)" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"

hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
common=(-S "$source" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx"
        -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_BUILD_TYPE=Release)

# Unset options: configure succeeds and names each missing framework once.
log=$work/auto.log
"$cmake" "${common[@]}" -B "$work/auto" "${hidden[@]}" >"$log" 2>&1 ||
  { cat "$log" >&2; fail "configure without the frameworks exited with an error"; }
for what in "GoogleTest.*tests are not built" "Google Benchmark.*benchmarks are not built"; do
  n=$(grep -c -- "$what" "$log" || true)
  ((n == 1)) || { cat "$log" >&2; fail "configure printed $n lines matching \"$what\", not 1"; }
done
[[ ! -e $work/auto/CTestTestfile.cmake ]] || fail "tests were registered without GoogleTest"

"$cmake" --build "$work/auto" -j 4 >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; fail "the build without the frameworks failed"; }

# The program it built works: a round trip of a file with repeats.
exe=$work/auto/kardo
[[ -x $exe ]] || fail "no kardo program was built"
for i in $(seq 1 2000); do echo "line $i of a file that repeats itself"; done >"$work/sample"
cp "$work/sample" "$work/original"
"$exe" -c "$work/sample" >/dev/null || fail "kardo -c exited with $?"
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
echo "configure and build without GoogleTest and Google Benchmark: OK"
