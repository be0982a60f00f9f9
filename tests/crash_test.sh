#!/usr/bin/env bash
# After a crash, a replaced output holds the earlier file or the new one,
# whole, never an empty or partial file. The crash is a forced shutdown of a
# loop-mounted XFS right after kardo has replaced the output (xfs_io -x -c
# "shutdown -f": the log, which holds the rename, reaches the disk, data
# nobody flushed does not). XFS, unlike ext4, does not flush a file's data
# when it is renamed over another, so without kardo's own flush the new name
# survives the crash with no data behind it. Both modes.
#
# usage: crash_test.sh KARDO
# Exits 77 (reported as skipped) when not root, or when the machine has no
# XFS, loop devices or xfsprogs.
set -euo pipefail

kardo=$(realpath "$1")
skip() {
  echo "SKIPPED: $*"
  exit 77
}
((EUID == 0)) || skip "mounting a file system image needs root"
for tool in mkfs.xfs xfs_io losetup; do
  command -v $tool > /dev/null || skip "$tool is missing (Debian: xfsprogs, mount)"
done

work=$(mktemp -d)
mnt=$work/mnt
mkdir "$mnt"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT

truncate -s 512M "$work/xfs.img"
mkfs.xfs -q "$work/xfs.img"
mount -o loop "$work/xfs.img" "$mnt" 2> "$work/mount.log" || skip "cannot loop-mount XFS: $(cat "$work/mount.log")"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Old and new content, and their archives, made outside the image.
seq 1 3000000 > "$work/old"
seq 7 3 9000000 > "$work/new"
for v in old new; do
  cp "$work/$v" "$work/$v.src"
  (cd "$work" && "$kardo" -c "$v.src" > /dev/null)
done

# Crashes right after a run that replaced $1 in the image, then mounts it
# again; $1 must then be the earlier file ($2) or the new one ($3).
crash_and_check() {
  local name=$1 earlier=$2 result=$3
  xfs_io -x -c "shutdown -f" "$mnt"
  umount "$mnt"
  mount -o loop "$work/xfs.img" "$mnt"
  local size
  size=$(stat -c %s "$mnt/$name")
  cmp -s "$mnt/$name" "$earlier" || cmp -s "$mnt/$name" "$result" ||
    fail "after the crash $name holds $size bytes, neither the earlier file nor the new one"
}

# -c over an existing archive, then -u over an existing file.
rm -f "$mnt"/*
cp "$work/new" "$mnt/f"
cp "$work/old.src.krd" "$mnt/f.krd"
sync
(cd "$mnt" && "$kardo" -c f > /dev/null)
crash_and_check f.krd "$work/old.src.krd" "$work/new.src.krd"

rm -f "$mnt"/*
cp "$work/new.src.krd" "$mnt/g.krd"
cp "$work/old" "$mnt/g"
sync
(cd "$mnt" && "$kardo" -u g.krd > /dev/null)
crash_and_check g "$work/old" "$work/new"
echo "crash: replaced outputs held the old or the new file, whole"
