#!/usr/bin/env bash
# A file past 4 GiB compresses and restores byte for byte, and the sizes in
# the statistics lines do not wrap at 32 bits.
#   big_file.sh path/to/kardo
# The input is sparse: 4 GiB of zeros, then 1 MiB of random bytes, with
# markers across the 2 GiB and 4 GiB marks; the archive and the restored
# file are real, about 8.2 GiB together. Exits 77 when there is no room.
set -euo pipefail
kardo=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/kardo-big-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

need_kib=$((9 * 1024 * 1024))
avail_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if ((avail_kib < need_kib)); then
  echo "SKIP: $((avail_kib / 1024)) MiB free in $work, $((need_kib / 1024)) MiB needed"
  exit 77
fi

gib=$((1 << 30))
truncate -s $((4 * gib)) big
head -c $((1 << 20)) /dev/urandom >> big
for at in $((2 * gib - 3)) $((4 * gib - 3)); do
  printf 'kardo!' | dd of=big bs=1 seek="$at" conv=notrunc status=none
done
size=$(stat -c %s big)

# The last statistics line of a run; progress lines end in \r.
last_line() { tr '\r' '\n' < "$1" | grep "$2" | tail -n 1; }

status=0
check() {  # what, expected, seen
  if [[ "$2" == "$3" ]]; then echo "ok: $1: $3"; else echo "MISMATCH: $1: expected '$2', saw '$3'"; status=1; fi
}

start=$(date +%s%N)
"$kardo" -c big > compress.log
mid=$(date +%s%N)
archive=$(stat -c %s big.krd)
mv big big.orig
"$kardo" -u big.krd > uncompress.log
end=$(date +%s%N)

echo "input $size bytes, archive $archive bytes"
echo "compress: $(((mid - start) / 1000000)) ms, restore: $(((end - mid) / 1000000)) ms"
last_line compress.log '^Size : '
last_line compress.log 'speed'
last_line uncompress.log '^Status : '
last_line uncompress.log 'speed'

check "summary" "Size : $((size / 1024 + 1))ko -> $((archive / 1024 + 1))ko" \
  "$(last_line compress.log '^Size : ' | sed 's/  (.*//')"
check "status line" "Status : $((size / 1024 + 1))ko uncompressed" "$(last_line uncompress.log '^Status : ')"
check "restored size" "$size" "$(stat -c %s big)"
if cmp big big.orig; then echo "ok: restored file is identical"; else status=1; fi
exit $status
