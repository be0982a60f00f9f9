#!/usr/bin/env python3
"""The cost of the flush that a run replacing an existing output makes before
its rename: the same command timed with the output absent (fresh: nothing to
lose, no flush) and present (replace: fsync of the new file, then of the
folder), interleaved, median wall times.

usage: bench/replace_cost.py KARDO FILE [--rounds N]
Writes FILE.krd and a restored copy beside FILE.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import time


def timed(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kardo")
    ap.add_argument("file")
    ap.add_argument("--rounds", type=int, default=11)
    a = ap.parse_args()
    kardo = os.path.abspath(a.kardo)
    src = os.path.abspath(a.file)
    work = os.path.dirname(src)
    copy = os.path.join(work, "replace_cost.data")
    shutil.copyfile(src, copy)
    archive = copy + ".krd"
    subprocess.run([kardo, "-c", copy], check=True, stdout=subprocess.DEVNULL)
    packed = archive + ".keep"
    shutil.copyfile(archive, packed)
    times = {k: [] for k in ("-c fresh", "-c replace", "-u fresh", "-u replace")}
    for _ in range(a.rounds):
        for mode in ("-c", "-u"):
            out = archive if mode == "-c" else copy
            arg = copy if mode == "-c" else archive
            if mode == "-u":
                shutil.copyfile(packed, archive)
            for kind in ("fresh", "replace"):
                if kind == "fresh" and os.path.exists(out):
                    os.remove(out)
                if kind == "replace" and not os.path.exists(out):
                    shutil.copyfile(packed if mode == "-c" else src, out)
                os.sync()  # earlier writes are not this run's to flush
                times[f"{mode} {kind}"].append(timed([kardo, mode, arg]))
    for k, v in times.items():
        print(f"{k:12s} median {statistics.median(v) * 1000:8.1f} ms  (min {min(v) * 1000:.1f})")
    for mode in ("-c", "-u"):
        r = statistics.median(times[f"{mode} replace"]) / statistics.median(times[f"{mode} fresh"])
        print(f"{mode} replace/fresh: {r:.3f}")
    for p in (copy, archive, packed):
        if os.path.exists(p):
            os.remove(p)


if __name__ == "__main__":
    main()
