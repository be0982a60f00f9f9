#!/bin/sh
# Checks that a kardo build writes the same archive as a reference build for
# every strength of every file given: same_bytes.sh NEW_KARDO REF_KARDO FILE...
# Prints one line per difference and exits 1 when there is any.
set -u
new=$1 ref=$2
shift 2
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
bad=0 count=0
for f in "$@"; do
  for n in 1 2 3 4 5 6 7 8 9; do
    "$new" --strength=$n -c - <"$f" >"$tmp/new" 2>/dev/null || { echo "FAIL (exit) $f strength $n"; bad=1; continue; }
    "$ref" --strength=$n -c - <"$f" >"$tmp/ref" 2>/dev/null || { echo "FAIL (reference exit) $f strength $n"; bad=1; continue; }
    if cmp -s "$tmp/new" "$tmp/ref"; then count=$((count + 1)); else echo "DIFFER $f strength $n"; bad=1; fi
    # Through a pipe, read while it is coded.
    cat "$f" | "$new" --strength=$n -c - >"$tmp/new" 2>/dev/null || { echo "FAIL (pipe exit) $f strength $n"; bad=1; continue; }
    cmp -s "$tmp/new" "$tmp/ref" || { echo "DIFFER (pipe) $f strength $n"; bad=1; }
  done
done
echo "$count archives identical"
exit $bad
