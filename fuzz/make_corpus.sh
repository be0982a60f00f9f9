#!/usr/bin/env bash
# Regenerates the seed corpora in fuzz/corpus/ from a few small inputs,
# using a built kardo: make_corpus.sh path/to/kardo
set -euo pipefail
kardo=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

printf 'xyz' > xyz
printf 'abcdabcdabcdabcd' > abcd16
printf 'hello world hello world hello!!' > hello
head -c 300 /dev/zero > zeros300
for i in $(seq 1 1000); do printf 'abcd'; done > abcd4000       # a match past 255 bytes
for i in $(seq 0 255); do printf "\\$(printf %03o "$i")"; done > bytes
cat bytes bytes > bytes2
for i in $(seq 1 60); do echo "line $i: the block table match literal kardo $((i * i % 97))"; done > text
# Words drawn at random, with stretches of bytes from the generator itself:
# short literal runs of every length between matches, matches right after
# matches, near and far sources (the decoder's unchecked steps).
RANDOM=7
words=(the a block of table match literal run kardo step length code index source position end)
for i in $(seq 1 3000); do
  if ((RANDOM % 40 == 0)); then
    printf '%04x%x ' $RANDOM $((RANDOM % 4096))
  else
    printf '%s ' "${words[RANDOM % ${#words[@]}]}"
  fi
  ((i % 12)) || echo
done > words
# Then a 600-byte match and a final literal run: an area a little shorter
# than the block ends just past that match.
{ cat words; for i in $(seq 1 150); do printf 'abcd'; done
  printf 'QWERTYUIOPASDFGHJKLZXCVBNM0123456789MNBVCXZLKJHGFDSAPOIUYTREWQ'; } > words-tail

inputs=(xyz abcd16 hello zeros300 abcd4000 bytes2 text words words-tail)
mkdir -p decode round archive stream frontier encode
for f in "${inputs[@]}"; do
  "$kardo" -c "$f" > /dev/null
  cp "$f.krd" "archive/$f"   # no .krd: the repository ignores that name
  # Byte 0 of a decode input picks the second output area; 0x00 is an
  # exact fit.
  { printf '\000'; tail -c +21 "$f.krd"; } > "decode/$f"
  # Byte 0 of a round-trip input repeats the rest; 0x00 keeps it once.
  { printf '\000'; cat "$f"; } > "round/$f"
  # Byte 0 of a stream input: one worker, pieces from seed 0; 0x1b: four
  # workers, seed 3.
  { printf '\000'; cat "$f.krd"; } > "stream/$f"
  { printf '\033'; cat "$f.krd"; } > "stream/$f-4-workers"
  # Byte 0 of a frontier input picks the output area as for decode; byte 1
  # 0x81: progress published, one schedule byte 0x00, so one byte at a time.
  { printf '\000\201\000'; tail -c +21 "$f.krd"; } > "frontier/$f-bytewise"
  # 0x44: the first piece there before decoding starts, then pieces of
  # 1 KiB, 1, 7 and 32 bytes.
  { printf '\000\104\300\000\006\037'; tail -c +21 "$f.krd"; } > "frontier/$f-mixed"
  # Byte 0 of an encode input as byte 1 of a frontier one: 0x81, one byte
  # at a time with progress; 0xC4, the same with the first piece there
  # before encoding starts, then pieces of 1 KiB, 1, 7 and 32 bytes.
  { printf '\201\000'; cat "$f"; } > "encode/$f-bytewise"
  { printf '\304\300\000\006\037'; cat "$f"; } > "encode/$f-mixed"
done
{ printf '\305'; tail -c +21 hello.krd; } > decode/hello-in-5-bytes   # too small an area
{ printf '\200'; tail -c +21 text.krd; } > decode/text-1-short
{ printf '\060'; cat text; } > round/text-x4
{ printf '\210'; tail -c +21 words.krd; } > decode/words-9-short
{ printf '\262'; tail -c +21 words-tail.krd; } > decode/words-tail-51-short
head -c 16 text.krd > archive/header-only
# As another writer makes it: no content check (bytes 3-15 zero but the version).
{ head -c 3 text.krd; head -c 13 /dev/zero; tail -c +17 text.krd; } > archive/text-unchecked
{ cat text.krd; tail -c +17 hello.krd; } > archive/two-records
# Appended archives: two checked members, an unchecked one then a checked
# one, and a member cut in its header.
cat text.krd words.krd > archive/appended
{ head -c 3 hello.krd; head -c 13 /dev/zero; tail -c +17 hello.krd; cat abcd4000.krd; } > archive/appended-unchecked-first
{ cat hello.krd; head -c 9 text.krd; } > archive/appended-cut
# Level byte 0x06: three workers, reads of one byte; 0x13: four workers,
# reads of 7 bytes (the only record decoded while it is read).
{ head -c 2 text.krd; printf '\006'; tail -c +4 text.krd; } > archive/text-3-workers-bytewise
{ head -c 2 words.krd; printf '\023'; tail -c +4 words.krd; } > archive/words-4-workers-7
{ head -c 2 words.krd; printf '\006'; tail -c +4 words.krd | head -c -9; } > archive/words-cut-3-workers-bytewise

# 0xA1: cut short, at 0x0123 bytes (modulo the block's length) in pieces
# of 3, and at 40 bytes in pieces of 1.
{ printf '\000\241\043\001\002'; tail -c +21 words.krd; } > frontier/words-cut
{ printf '\000\241\050\000\000'; tail -c +21 abcd4000.krd; } > frontier/abcd4000-cut
# A literal run's length code of 0xFF bytes to the end of the block, in
# pieces: truncated, not waited on for ever.
{ printf '\000\104\165\234\061\361'; head -c 125 /dev/zero | tr '\000' '\377'; } > frontier/literal-code-to-the-end
# 0xA2: ending short of the room, at 0x0400 bytes (modulo the room), in
# pieces of 3 and 64 bytes.
{ printf '\242\000\004\002\077'; cat words-tail; } > encode/words-tail-short
{ printf '\001'; cat text.krd hello.krd; } > stream/two-archives   # past the end of one
{ printf '\002'; head -c -5 words.krd; } > stream/words-cut
{ printf '\003'; cat words.krd hello.krd words.krd; } > stream/appended-4-workers

for pair in decode:fuzz_decode_block round:fuzz_round_trip archive:fuzz_archive stream:fuzz_stream_decompressor \
    frontier:fuzz_frontier_decode encode:fuzz_frontier_encode round:fuzz_strengths; do
  dest="$here/corpus/${pair#*:}"
  rm -rf "$dest"
  mkdir -p "$dest"
  cp "${pair%%:*}"/* "$dest"/
done
