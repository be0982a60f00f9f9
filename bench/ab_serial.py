#!/usr/bin/env python3
"""Side-by-side cost of two kardo builds on the serial paths.

Each file of a folder, and the files concatenated, is compressed and
restored by both builds with KARDO_THREADS=1, in interleaved rounds (files
in the page cache). Printed per file and mode: the median wall time and the
median CPU time (user + system) of each build, and new / base for both.
CPU time is the steadier figure on a shared machine.

usage: bench/ab_serial.py --base OLD/kardo --new NEW/kardo [--rounds 11] [folder]
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv, cwd, env):
    """Runs argv; returns (wall seconds, user + system CPU seconds)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL)
    _, status, use = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("failed (%d): %s" % (proc.returncode, " ".join(argv)))
    return wall, use.ru_utime + use.ru_stime


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", required=True)
    ap.add_argument("--new", required=True)
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("folder", nargs="?", default=os.path.join(here, "..", "..", "shared", "corpus", "silesia"))
    args = ap.parse_args()
    builds = {"base": os.path.abspath(args.base), "new": os.path.abspath(args.new)}
    env = dict(os.environ, KARDO_THREADS="1")
    files = sorted(os.path.join(args.folder, f) for f in os.listdir(args.folder)
                   if os.path.isfile(os.path.join(args.folder, f)) and not f.startswith(".")
                   and f != "SHA256SUMS" and not f.endswith(".md"))
    print("| file | mode | base wall s | new wall s | wall ratio | base CPU s | new CPU s | CPU ratio |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory(prefix="kardo-ab-") as work:
        concat = os.path.join(work, "all-concatenated")
        with open(concat, "wb") as out:
            for f in files:
                with open(f, "rb") as src:
                    shutil.copyfileobj(src, out)
        for path in files + [concat]:
            for b in builds:
                os.makedirs(os.path.join(work, b), exist_ok=True)
                shutil.copyfile(path, os.path.join(work, b, "f"))
            times = {(b, m): [] for b in builds for m in ("-c", "-u")}
            for _ in range(args.rounds):
                for b, exe in builds.items():  # interleaved: base, new, base, new...
                    d = os.path.join(work, b)
                    times[(b, "-c")].append(timed([exe, "-c", "f"], d, env))
                    os.rename(os.path.join(d, "f"), os.path.join(d, "orig"))
                    times[(b, "-u")].append(timed([exe, "-u", "f.krd"], d, env))
                    if not filecmp.cmp(os.path.join(d, "f"), os.path.join(d, "orig"), shallow=False):
                        sys.exit("%s did not restore %s" % (exe, path))
                    os.remove(os.path.join(d, "orig"))
            for m in ("-c", "-u"):
                wall = {b: statistics.median(t[0] for t in times[(b, m)]) for b in builds}
                cpu = {b: statistics.median(t[1] for t in times[(b, m)]) for b in builds}
                print("| %s | %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f |" % (
                    os.path.basename(path), m, wall["base"], wall["new"], wall["new"] / wall["base"],
                    cpu["base"], cpu["new"], cpu["new"] / cpu["base"]))
            for b in builds:
                shutil.rmtree(os.path.join(work, b))


if __name__ == "__main__":
    main()
