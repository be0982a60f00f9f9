#!/usr/bin/env python3
"""Whole-process restore times of kardo builds side by side, with lz4 -d.

Each round restores each file once with every build and with lz4 -d, in an
order shuffled per round, each process under `taskset -c CPUS` (the
scheduler then places the threads among those CPUs), each from a fresh
copy of the archive to a fresh output name in the working folder (keep it
in memory: /dev/shm). Printed per file: each build's median time and the
median of its per-round ratio to lz4 -d, and each build after the first
over the first, median and quartiles of the per-round ratios. A build
written NAME:1=PATH runs with KARDO_THREADS=1. With --busy CPU a process
that spins on that CPU runs during the measurements, as another job would.

usage: bench/ab_restore.py [--cpus 1-6] [--rounds 41] [--only dickens,mr]
                           [--busy 3] [--work /dev/shm] NAME=PATH ... [folder]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def quartiles(values):
    v = sorted(values)
    return v[len(v) // 4], statistics.median(v), v[3 * len(v) // 4]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+", help="NAME=PATH (NAME:1=PATH: KARDO_THREADS=1), then the folder")
    ap.add_argument("--cpus", default="1-6")
    ap.add_argument("--rounds", type=int, default=41)
    ap.add_argument("--only", default="dickens,ooffice,mr")
    ap.add_argument("--busy", help="a CPU kept busy by a spinning process meanwhile")
    ap.add_argument("--work", default=os.environ.get("TMPDIR", "/dev/shm"))
    args = ap.parse_args()
    folder = os.path.join(here, "..", "..", "shared", "corpus", "silesia")
    if "=" not in args.builds[-1]:
        folder = args.builds.pop()
    builds = []
    for b in args.builds:
        name, path = b.split("=", 1)
        env = {k: v for k, v in os.environ.items() if k != "KARDO_THREADS"}
        if name.endswith(":1"):
            env["KARDO_THREADS"] = "1"
        builds.append((name, os.path.abspath(path), env))
    pin = ["taskset", "-c", args.cpus]
    busy = None
    if args.busy:
        busy = subprocess.Popen(["taskset", "-c", args.busy, "sh", "-c", "while :; do :; done"])
    try:
        with tempfile.TemporaryDirectory(prefix="kardo-ab-", dir=args.work) as work:
            for f in args.only.split(","):
                measure(f, folder, work, builds, pin, args.rounds)
    finally:
        if busy is not None:
            busy.kill()
            busy.wait()


def measure(f, folder, work, builds, pin, rounds):
    original = os.path.join(folder, f)
    plain = os.path.join(work, f)
    shutil.copyfile(original, plain)
    kardo0 = builds[0][1]
    subprocess.run([kardo0, "-c", plain], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["lz4", "-1", "-q", "-f", plain, plain + ".lz4"], check=True)
    os.remove(plain)
    seq = 0

    def once(build):
        nonlocal seq
        seq += 1
        out = "%s-%d" % (plain, seq)
        if build is None:
            shutil.copyfile(plain + ".lz4", out + ".lz4")
            argv, env, packed = ["lz4", "-d", "-f", "-q", out + ".lz4", out], None, out + ".lz4"
        else:
            shutil.copyfile(plain + ".krd", out + ".krd")
            argv, env, packed = [build[1], "-u", out + ".krd"], build[2], out + ".krd"
        start = time.perf_counter()
        proc = subprocess.run(pin + argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit("failed (%d): %s" % (proc.returncode, " ".join(argv)))
        if subprocess.run(["cmp", "-s", out, original]).returncode != 0:
            sys.exit("%s did not restore %s" % (argv[0], f))
        os.remove(out)
        os.remove(packed)
        return wall

    times = {b[0]: [] for b in builds}
    lz4 = []
    for _ in range(rounds):
        order = [None] + builds
        random.shuffle(order)
        for b in order:
            (lz4 if b is None else times[b[0]]).append(once(b))
    print("%s, %d rounds: lz4 -d median %.1f ms" % (f, rounds, 1000 * statistics.median(lz4)))
    for name, _, _ in builds:
        q1, med, q3 = quartiles(a / b for a, b in zip(times[name], lz4))
        print("  %-12s median %.1f ms, / lz4 -d: %.3fx (quartiles %.3f, %.3f)" %
              (name, 1000 * statistics.median(times[name]), med, q1, q3))
    first = builds[0][0]
    for name, _, _ in builds[1:]:
        q1, med, q3 = quartiles(a / b for a, b in zip(times[name], times[first]))
        print("  %s / %s: %.3fx (quartiles %.3f, %.3f)" % (name, first, med, q1, q3))
    for p in (plain + ".krd", plain + ".lz4"):
        os.remove(p)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
