#!/usr/bin/env bash
# A run that replaces a file flushes the new file (fsync) before renaming it
# over the old one, and flushes the folder after; a run that creates its
# output flushes nothing and links the whole file under its name, unless a
# file came under that name meanwhile.
# Seen with strace, in both modes.
#
# usage: flush_order_test.sh KARDO
# Exits 77 (reported as skipped) when strace is missing or cannot trace.
set -euo pipefail

kardo=$(realpath "$1")
command -v strace > /dev/null || { echo "SKIPPED: strace is not installed (Debian: strace)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
strace -f -qq -o probe.log true 2> /dev/null || { echo "SKIPPED: strace cannot trace here"; exit 77; }
# A sanitizer build's leak check cannot run under a tracer.
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0

fail() {
  echo "FAIL: $*" >&2
  cat trace.log >&2
  exit 1
}

# The calls that matter, in order, one per line: "flush", "link <to>" (a
# hidden temporary name as "link .hidden"), "rename <to>".
traced=fsync,fdatasync,rename,renameat,renameat2,link,linkat
summary() {
  sed -n -e 's/^[0-9]* *\(fsync\|fdatasync\)(.*= 0$/flush/p' \
    -e 's/^[0-9]* *link[a-z]*(.*"\.[^"]*"[^"]*= 0$/link .hidden/p' \
    -e 's/^[0-9]* *link[a-z]*(.*"\([^"]*\)"[^"]*= 0$/link \1/p' \
    -e 's/^[0-9]* *rename[a-z0-9]*(.*"\([^"]*\)"[^"]*= 0$/rename \1/p' trace.log
}
calls() {
  strace -f -qq -e trace=$traced -o trace.log "$kardo" "$@" > /dev/null
  summary
}

seq 1 200000 > f
for round in fresh replace; do
  [[ $round == fresh ]] && rm -f f.krd
  got=$(calls -c f | tr '\n' ' ')
  if [[ $round == fresh ]]; then want="link f.krd "; else want="flush link .hidden rename f.krd flush "; fi
  [[ $got == "$want" ]] || fail "-c, $round output: calls \"$got\", expected \"$want\""
done
mv f f.orig
for round in fresh replace; do
  [[ $round == fresh ]] && rm -f f
  got=$(calls -u f.krd | tr '\n' ' ')
  if [[ $round == fresh ]]; then want="link f "; else want="flush link .hidden rename f flush "; fi
  [[ $got == "$want" ]] || fail "-u, $round output: calls \"$got\", expected \"$want\""
  cmp -s f f.orig || fail "-u restored something else"
done
# A file that comes under the output's name while the input is read is
# replaced like any other: flushed for first. The input is a pipe, held
# open and silent until the file is there.
rm -f p p.krd
mkfifo p
strace -f -qq -e trace=$traced -o trace.log "$kardo" -c p > /dev/null &
tracer=$!
exec 3> p
# Until kardo holds its new file (unnamed, or named beside p.krd).
for _ in $(seq 1 200); do
  kid=$(cat /proc/$tracer/task/*/children 2> /dev/null || true)
  [[ -n $kid ]] && ls -l /proc/$kid/fd 2> /dev/null | grep -q 'deleted\|p\.krd\.' && break
  sleep 0.05
done
echo old > p.krd
seq 1 1000 >&3
exec 3>&-
wait "$tracer"
got=$(summary | tr '\n' ' ')
[[ $got == "link .hidden flush rename p.krd flush " ]] || fail "-c, output that came meanwhile: calls \"$got\""
echo "flush order: OK"
