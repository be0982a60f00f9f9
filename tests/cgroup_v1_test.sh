#!/usr/bin/env bash
# A cgroup v1 CPU quota bounds the default worker count as cpu.max does:
# in a cgroup allowed one CPU (cpu.cfs_quota_us = cpu.cfs_period_us), a
# run over several blocks codes them on its own thread and starts none
# (counted with strace); allowed two, it starts two workers (one CPU to
# run on: none).
#
# usage: cgroup_v1_test.sh KARDO
# Exits 77 (reported as skipped) when not root, without strace, or when no
# cgroup v1 cpu controller is mounted.
set -euo pipefail

kardo=$(realpath "$1")
skip() {
  echo "SKIPPED: $*"
  exit 77
}
((EUID == 0)) || skip "making a cgroup needs root"
command -v strace > /dev/null || skip "strace is not installed (Debian: strace)"
# The mount point (field 5) of a "cgroup" mount whose options name cpu.
mount_point=$(awk '{ for (i = 7; i < NF; i++) if ($i == "-") {
  if ($(i + 1) == "cgroup" && $(i + 3) ~ /(^|,)cpu(,|$)/) { print $5; exit } } }' /proc/self/mountinfo)
[[ -n $mount_point && -w $mount_point ]] || skip "no writable cgroup v1 cpu controller is mounted"

# A sanitizer build's leak check cannot run under a tracer.
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0
work=$(mktemp -d)
group=$mount_point/kardo-test-$$
cleanup() {
  rmdir "$group" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$group" || skip "cannot make a cgroup under $mount_point"
head -c $((3 * 32 << 20)) /dev/zero > "$work/z"

for cpus in 1 2; do
  echo 100000 > "$group/cpu.cfs_period_us"
  echo $((cpus * 100000)) > "$group/cpu.cfs_quota_us"
  sh -c 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"' sh "$group" \
    strace -f -qq -e trace=clone,clone3 -o "$work/trace" "$kardo" -c "$work/z" > /dev/null
  threads=$(grep -c CLONE_THREAD "$work/trace" || true)
  # The CPUs the process may run on bound it too (a machine of one CPU).
  allowed=$((cpus < $(nproc) ? cpus : $(nproc)))
  want=$((allowed == 1 ? 0 : allowed))
  ((threads == want)) || { echo "FAIL: allowed $allowed CPU(s), kardo started $threads threads, not $want"; exit 1; }
done
echo "cgroup v1 quota: OK"
