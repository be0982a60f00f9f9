#!/usr/bin/env python3
"""Size and speed of every kardo strength beside lz4 -1, lz4 -9 and zstd -1.

Each file of a folder, and one file made by concatenating them, is
compressed by `kardo --strength=N -c` for every strength (one worker,
KARDO_THREADS=1, and the default worker count) and by the peers, and every
archive is restored (kardo -u with its default workers; lz4 -d, zstd -d),
whole processes in interleaved rounds, file to file in the temporary
folder (TMPDIR=/dev/shm keeps it in memory). The medians are printed as
one Markdown table: archive bytes, ratio, compress MB/s with one and with
the default workers, restore MB/s (10^6 bytes of original per second of
wall time). With --plot FILE, a PNG of compress speed (default workers)
against ratio on the concatenation, one point per strength and peer
(needs matplotlib: apt-get install python3-matplotlib).

Strengths 7 to 9 code as 6 and are left out.

usage: bench/strengths.py [--kardo build/kardo] [--rounds 3] [--plot doc/strengths.png]
                          [--only a,b] [folder]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STRENGTHS = range(1, 7)


def run(argv, env=None, stdin=None, stdout=None):
    start = time.perf_counter()
    proc = subprocess.run(argv, env=env, stdin=stdin, stdout=stdout or subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("failed (%d): %s" % (proc.returncode, " ".join(argv)))
    return wall


def piped(argv, src, dst):
    with open(src, "rb") as i, open(dst, "wb") as o:
        return run(argv, stdin=i, stdout=o)


def measure(kardo, work, path):
    """One round on one file: {row: (archive bytes, c1 s, c s, d s)}."""
    name = os.path.join(work, "f")
    shutil.copyfile(path, name)
    one = dict(os.environ, KARDO_THREADS="1")
    rows = {}
    for s in STRENGTHS:
        c1 = run([kardo, "--strength=%d" % s, "-c", name], env=one)
        c = run([kardo, "--strength=%d" % s, "-c", name])
        size = os.path.getsize(name + ".krd")
        os.rename(name, name + ".orig")
        d = run([kardo, "-u", name + ".krd"])
        os.remove(name)
        os.rename(name + ".orig", name)
        os.remove(name + ".krd")
        rows["kardo %d" % s] = (size, c1, c, d)
    packed = os.path.join(work, "p")
    back = os.path.join(work, "b")
    for label, comp, decomp in (("lz4 -1", ["lz4", "-1", "-c"], ["lz4", "-d", "-c"]),
                                ("lz4 -9", ["lz4", "-9", "-c"], ["lz4", "-d", "-c"]),
                                ("zstd -1", ["zstd", "-1", "-c", "-q"], ["zstd", "-d", "-c", "-q"])):
        c = piped(comp, name, packed)
        size = os.path.getsize(packed)
        d = piped(decomp, packed, back)
        rows[label] = (size, c, c, d)
    os.remove(name)
    for f in (packed, back):
        os.remove(f)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kardo", default="build/kardo")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--plot")
    ap.add_argument("--only")
    ap.add_argument("folder", nargs="?", default="../shared/corpus/silesia")
    args = ap.parse_args()
    for tool in ("lz4", "zstd"):
        if shutil.which(tool) is None:
            sys.exit("missing %s (apt-get install %s)" % (tool, tool))
    kardo = os.path.abspath(args.kardo)
    files = sorted(f for f in os.listdir(args.folder)
                   if os.path.isfile(os.path.join(args.folder, f)) and f != "SHA256SUMS")
    if args.only:
        files = [f for f in files if f in args.only.split(",")]
    with tempfile.TemporaryDirectory(prefix="kardo-strengths-") as work:
        inputs = [(f, os.path.join(args.folder, f)) for f in files]
        concat = os.path.join(work, "all")
        with open(concat, "wb") as out:
            for _, p in inputs:
                with open(p, "rb") as i:
                    shutil.copyfileobj(i, out)
        inputs.append(("all %d" % len(files), concat))
        run_dir = os.path.join(work, "run")
        os.mkdir(run_dir)
        results = {}
        for _ in range(args.rounds):
            for label, path in inputs:
                for row, figures in measure(kardo, run_dir, path).items():
                    results.setdefault((label, row), []).append(figures)
        print("| file | coder | archive bytes | ratio | compress MB/s, 1 worker | compress MB/s, default |"
              " restore MB/s |")
        print("|---|---|---:|---:|---:|---:|---:|")
        points = []
        for label, path in inputs:
            n = os.path.getsize(path)
            rows = sorted({r for (l, r) in results if l == label},
                          key=lambda r: (not r.startswith("kardo"), r))
            for row in rows:
                runs = results[(label, row)]
                size = runs[0][0]
                c1, c, d = (statistics.median(r[i] for r in runs) for i in (1, 2, 3))
                one = "%.0f" % (n / c1 / 1e6) if row.startswith("kardo") else "-"
                print("| %s | %s | %d | %.3f | %s | %.0f | %.0f |" % (label, row, size, n / size, one,
                                                                    n / c / 1e6, n / d / 1e6))
                if path == concat:
                    points.append((row, n / size, n / c / 1e6))
    if args.plot:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(7, 4.5))
        for row, ratio, speed in points:
            kardo_row = row.startswith("kardo")
            ax.scatter(ratio, speed, marker="o" if kardo_row else "s", color="C0" if kardo_row else "C1")
            ax.annotate(row, (ratio, speed), textcoords="offset points", xytext=(5, 4 if kardo_row else -11),
                        fontsize=8)
        ax.set_xlabel("ratio (original / archive bytes)")
        ax.set_ylabel("compress MB/s, default workers (log)")
        ax.set_yscale("log")
        ax.set_title("Silesia corpus concatenated: kardo strengths 1-6 and peers")
        ax.grid(True, alpha=0.3)
        fig.tight_layout()
        fig.savefig(args.plot, dpi=110)
        print("\nplot: %s" % args.plot)


if __name__ == "__main__":
    main()
