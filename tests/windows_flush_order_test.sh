#!/usr/bin/env bash
# kardo.exe under wine: a run that replaces a file flushes the new file
# (FlushFileBuffers, an fsync in the program's process) before it is
# renamed over the old one (MoveFileExW, a rename in the wine server); a
# run that creates its output flushes nothing. Seen with strace on both
# processes, in both modes, ordered by time.
#
# usage: windows_flush_order_test.sh KARDO_EXE WINESERVER_PID
# (the wine server of the prefix in use, started by the caller)
# Exits 77 (reported as skipped) when strace is missing or cannot trace.
set -euo pipefail

exe=$(realpath "$1")
server=$2
command -v strace > /dev/null || { echo "SKIPPED: strace is not installed (Debian: strace)"; exit 77; }
work=$(mktemp -d)
tracer=
trap '[[ -z $tracer ]] || kill "$tracer" 2> /dev/null || true; rm -rf "$work"' EXIT
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  cat client.log server.log >&2
  exit 1
}

# The calls that matter, in time order: "flush", "rename <to>" (to's last
# part; the server renames its own files too, which are left out).
# Under wine on a busy machine a program start now and then fails on its
# own: a run that does not end with status 0 is tried twice more.
calls() {
  local name=$1 try
  shift
  for try in 1 2 3; do
    trace_run "$@" && break
    ((try < 3)) || fail "kardo.exe $* failed three times"
    sleep 0.2
  done
  {
    sed -n 's/^[0-9]* *\([0-9.]*\) \(fsync\|fdatasync\)(.*= 0$/\1 flush/p' client.log
    sed -n 's/^[0-9]* *\([0-9.]*\) rename[a-z0-9]*(.*[/"]\([^/"]*\)"[^"]*= 0$/\1 rename \2/p' server.log
  } | sort -n | awk -v name="$name" '$2 == "flush" || $3 == name {print $2 ($3 ? " " $3 : "")}' | tr '\n' ' '
}

# One traced run of kardo.exe; its status.
trace_run() {
  local status=0
  : > server.log
  strace -qq -f -ttt -p "$server" -e trace=rename,renameat,renameat2 -o server.log &
  tracer=$!
  for _ in $(seq 1 200); do
    [[ $(awk '/^TracerPid:/ {print $2}' /proc/"$server"/status) != 0 ]] && break
    sleep 0.05
  done
  [[ $(awk '/^TracerPid:/ {print $2}' /proc/"$server"/status) != 0 ]] ||
    { echo "SKIPPED: strace cannot trace the wine server"; exit 77; }
  strace -qq -f -ttt -e trace=fsync,fdatasync -o client.log wine "$exe" "$@" > /dev/null 2>&1 || status=$?
  kill "$tracer"
  wait "$tracer" || true
  tracer=
  return "$status"
}

# Wine's background services start with the first program: not under the
# tracer, which would wait for them to end.
wine "$exe" -h < /dev/null > /dev/null 2>&1
seq 1 200000 > f
for round in fresh replace; do
  [[ $round == fresh ]] && rm -f f.krd
  got=$(calls f.krd -c f)
  if [[ $round == fresh ]]; then want="rename f.krd "; else want="flush rename f.krd "; fi
  [[ $got == "$want" ]] || fail "-c, $round output: calls \"$got\", expected \"$want\""
done
mv f f.orig
for round in fresh replace; do
  [[ $round == fresh ]] && rm -f f
  got=$(calls f -u f.krd)
  if [[ $round == fresh ]]; then want="rename f "; else want="flush rename f "; fi
  [[ $got == "$want" ]] || fail "-u, $round output: calls \"$got\", expected \"$want\""
  cmp -s f f.orig || fail "-u restored something else"
done
echo "windows flush order: OK"
