#!/usr/bin/env bash
# The magic entry names kardo's archives, both header forms, and nothing
# else: through `file -m`, and read by a plain `file` from ~/.magic (the
# entry loads beside the system's database, as from /etc/magic).
#
# usage: magic_test.sh MAGIC_FILE KARDO KRD
# Exits 77 (reported as skipped) when file(1) is not installed.
set -euo pipefail
magic=$(realpath "$1") kardo=$(realpath "$2") krd=$(realpath "$3")

if ! command -v file > /dev/null; then
  echo "SKIPPED: file is not installed (Debian: apt-get install file)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

seq 1 20000 > text
"$kardo" -c text > /dev/null
seq 1 20000 | "$krd" | cat > piped.krd    # header first: no content check
: | "$krd" | cat > empty.krd
printf '\xd2\xcc0\0\0\0\0\0\0\0\0\0\1\0\0\0' > other-version.krd
printf '\xd2\xcc0X\1\2\3\4\5\6\7\10\0\0H4' > half-mark.krd

declare -A want=(
  [text.krd]="kardo compressed data, with content check"
  [piped.krd]="kardo compressed data, without content check"
  [empty.krd]="kardo compressed data, without content check"
)
for f in text.krd piped.krd empty.krd; do
  got=$(file -b -m "$magic" "$f")
  [[ $got == "${want[$f]}" ]] || fail "file -m names $f \"$got\""
  [[ $(file -b --mime-type -m "$magic" "$f") == application/x-kardo ]] || fail "$f has no MIME type"
done
for f in text other-version.krd half-mark.krd; do
  got=$(file -b -m "$magic" "$f")
  [[ $got != kardo* ]] || fail "file -m names $f \"$got\""
done
mkdir home
cp "$magic" home/.magic
got=$(HOME=$work/home file -b text.krd)
[[ $got == "${want[text.krd]}" ]] || fail "file with ~/.magic names text.krd \"$got\""
[[ $(HOME=$work/home file -b text) == *text* ]] || fail "with ~/.magic the system's entries are gone"
echo "magic: OK"
