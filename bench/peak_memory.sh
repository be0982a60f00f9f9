#!/usr/bin/env bash
# Peak resident memory of compressing and restoring one file, serially
# (KARDO_THREADS=1) and with the default thread count.
#   peak_memory.sh path/to/kardo [file]
# Without a file, the seven files of the silesia corpus are concatenated
# (folder $KARDO_CORPUS, else ../shared/corpus/silesia next to the repo).
# Memory should stay near the block areas (about 65-80 MiB serially)
# whatever the file's size.
set -euo pipefail
kardo=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kardo-mem-XXXXXX")
trap 'rm -rf "$work"' EXIT

if (($# > 1)); then
  ln -s "$(realpath "$2")" "$work/input"
else
  corpus=${KARDO_CORPUS:-$here/../../shared/corpus/silesia}
  for f in dickens mr nci ooffice osdb reymont xml; do cat "$corpus/$f"; done > "$work/input"
fi
cd "$work"
echo "input: $(stat -L -c %s input) bytes"

# Prints the peak RSS in MiB and the wall time of one run.
measure() {  # threads ("default": as the program chooses), mode, file
  local log
  log=$(mktemp)
  if [[ $1 == default ]]; then
    env -u KARDO_THREADS /usr/bin/time -v "$kardo" "$2" "$3" > /dev/null 2> "$log"
  else
    KARDO_THREADS=$1 /usr/bin/time -v "$kardo" "$2" "$3" > /dev/null 2> "$log"
  fi
  awk -v mode="$2" -v threads="$1" '
    /Maximum resident set size/ { rss = $NF }
    /Elapsed \(wall clock\)/ { wall = $NF }
    END { printf "%s threads=%-7s peak RSS %7.1f MiB  wall %s\n", mode, threads, rss / 1024, wall }' "$log"
  rm -f "$log"
}

for threads in 1 default; do
  measure "$threads" -c input
  mv input input.orig
  measure "$threads" -u input.krd
  cmp input input.orig
  rm input input.krd
  mv input.orig input
done
