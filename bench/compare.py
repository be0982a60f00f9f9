#!/usr/bin/env python3
"""Whole-process comparison of kardo with lz4 -1, zstd -1 and gzip -1.

Each file of a folder, and one file made by concatenating them, is
compressed and restored by every tool in interleaved rounds; the median of
each figure is printed as a Markdown table: ratio, compress and decompress
MB/s (10^6 bytes of original per second of wall time) and peak resident
memory of the process. A `cp` row copies the file both ways, the floor of
writing that many bytes. A second table gives kardo's time (default
threads) over a peer's, the median of the ratios of the same round.

With --cpus LIST every process runs pinned to those CPUs (taskset -c LIST),
so that "2 CPUs" means the same for kardo's default worker count and for
the peers; kardo's default follows the affinity mask. --skip leaves out
peers by name (say zstd,gzip) to make a run shorter. The working copies go
to the temporary folder: TMPDIR=/dev/shm keeps them in memory, a folder on
a disk measures that disk (--sync then empties the cache of written pages
before every timed run, outside its time). --sizes 212000000,1073741824
adds files of those sizes made by repeating the concatenation. --pipes runs
every tool between two pipes (`cat f | tool | cat > o`), as a filter.
--threads 2,4 adds kardo rows with KARDO_THREADS set to each count, and
--strength N runs every kardo row with --strength=N. A third table gives,
for every kardo row, its slowest round over its median (compress and
restore): how far one run may stray on a shared machine.

usage: bench/compare.py [--kardo build/kardo] [--rounds 5] [--only a,b] [--cpus 0-1]
                        [--skip zstd,gzip] [--sizes N,M] [--pipes] [--sync]
                        [--threads N,M] [--strength N] [folder]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def ensure_tools():
    missing = [t for t in ("lz4", "zstd", "gzip") if shutil.which(t) is None]
    if not os.path.exists("/usr/bin/time"):
        missing.append("time")
    if missing:
        if os.geteuid() != 0:
            sys.exit("missing %s; install them (apt-get install %s)" % (missing, " ".join(missing)))
        subprocess.run(["apt-get", "update"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["apt-get", "install", "-y"] + missing, check=True, stdout=subprocess.DEVNULL)


PIN = []  # taskset prefix, from --cpus
SYNC = [False]  # --sync


def run(argv, env=None):
    """Runs argv; returns (wall seconds, peak RSS in KiB).

    The memory figure comes from /usr/bin/time: a child forked from this
    interpreter would inherit its resident size in the kernel's accounting.
    """
    if SYNC[0]:
        subprocess.run(["sync"], check=True)
    with tempfile.NamedTemporaryFile(prefix="kardo-rss-") as rss:
        start = time.perf_counter()
        proc = subprocess.run(PIN + ["/usr/bin/time", "-f", "%M", "-o", rss.name] + argv, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit("failed (%d): %s" % (proc.returncode, " ".join(argv)))
        return wall, int(open(rss.name).read().split()[-1])


class Tool:
    def __init__(self, name, compress, decompress, suffix, env=None):
        self.name, self.compress, self.decompress = name, compress, decompress
        self.suffix, self.env = suffix, env


def piped(tool):
    """The same tool as a filter between two pipes: cat f | tool | cat > o."""
    def wrap(argv_of, is_kardo):
        def argv(src, dst):
            if is_kardo:
                cmd = "%s %s -" % (argv_of(src, dst)[0], argv_of(src, dst)[1])
            elif tool.name == "cp":
                cmd = "cat"
            else:
                cmd = {"c": {"lz4 -1": "lz4 -1 -c", "zstd -1": "zstd -1 -c", "zstd -T0 -1": "zstd -T0 -1 -c",
                             "gzip -1": "gzip -1 -c"},
                       "d": {"lz4 -1": "lz4 -d -c", "zstd -1": "zstd -d -c", "zstd -T0 -1": "zstd -d -c",
                             "gzip -1": "gzip -d -c"}}[argv_of.direction][tool.name]
            return ["sh", "-c", 'cat "$0" | %s | cat > "$1"' % cmd, src, dst]
        return argv
    is_kardo = tool.name.startswith("kardo")
    tool.compress.direction, tool.decompress.direction = "c", "d"
    return Tool(tool.name, wrap(tool.compress, is_kardo), wrap(tool.decompress, is_kardo), tool.suffix,
                tool.env)


def tools(kardo, threads=(), strength=None):
    env1 = dict(os.environ, KARDO_THREADS="1")
    envd = {k: v for k, v in os.environ.items() if k != "KARDO_THREADS"}
    opts = ["--strength=%d" % strength] if strength else []
    k_c = lambda src, dst: [kardo] + opts + ["-c", src]
    k_d = lambda src, dst: [kardo, "-u", src]
    counted = [Tool("kardo (%d threads)" % n, k_c, k_d, ".krd", dict(os.environ, KARDO_THREADS=str(n)))
               for n in threads if n != 1]
    return [
        Tool("kardo (1 thread)", k_c, k_d, ".krd", env1),
        Tool("kardo (default threads)", k_c, k_d, ".krd", envd),
    ] + counted + [
        Tool("lz4 -1", lambda s, d: ["lz4", "-1", "-f", "-q", s, d],
             lambda s, d: ["lz4", "-d", "-f", "-q", s, d], ".lz4"),
        Tool("zstd -1", lambda s, d: ["zstd", "-1", "-f", "-q", s, "-o", d],
             lambda s, d: ["zstd", "-d", "-f", "-q", s, "-o", d], ".zst"),
        Tool("zstd -T0 -1", lambda s, d: ["zstd", "-T0", "-1", "-f", "-q", s, "-o", d],
             lambda s, d: ["zstd", "-d", "-f", "-q", s, "-o", d], ".zst"),
        Tool("gzip -1", lambda s, d: ["sh", "-c", 'exec gzip -1 -c "$0" > "$1"', s, d],
             lambda s, d: ["sh", "-c", 'exec gzip -d -c "$0" > "$1"', s, d], ".gz"),
        Tool("cp", lambda s, d: ["cp", s, d], lambda s, d: ["cp", s, d], ".copy"),
    ]


# (label, kardo's direction, peer, peer's direction): the ratios of the
# second table.
RATIOS = [
    ("-u / lz4 -d", "d", "lz4 -1", "d"),
    ("-c / lz4 -1", "c", "lz4 -1", "c"),
    ("-u / cp", "d", "cp", "d"),
    ("-c / zstd -T0 -1", "c", "zstd -T0 -1", "c"),
    ("-u / zstd -d", "d", "zstd -T0 -1", "d"),
    ("-u / -u with 1 thread", "d", "kardo (1 thread)", "d"),
    ("-c / -c with 1 thread", "c", "kardo (1 thread)", "c"),
]
KARDO = "kardo (default threads)"


def measure(path, work, tool_list, rounds):
    size = os.path.getsize(path)
    base = os.path.join(work, os.path.basename(path))
    if os.path.abspath(path) != os.path.abspath(base):
        shutil.copyfile(path, base)
    figures = {t.name: {"c": [], "d": [], "rc": [], "rd": [], "csize": 0} for t in tool_list}
    for _ in range(rounds):
        for i, t in enumerate(tool_list):
            src = "%s-%d" % (base, i)
            packed = src + t.suffix
            shutil.copyfile(base, src)
            wall, rss = run(t.compress(src, packed), t.env)
            figures[t.name]["c"].append(wall)
            figures[t.name]["rc"].append(rss)
            figures[t.name]["csize"] = os.path.getsize(packed)
            os.remove(src)
            wall, rss = run(t.decompress(packed, src), t.env)
            figures[t.name]["d"].append(wall)
            figures[t.name]["rd"].append(rss)
            if subprocess.run(["cmp", "-s", src, base]).returncode != 0:
                sys.exit("%s did not restore %s" % (t.name, path))
            os.remove(src)
            os.remove(packed)
    os.remove(base)
    ratios = []
    counted = [t.name for t in tool_list if t.name.endswith(" threads)") and t.name != KARDO]
    extra = [("-%s / -%s with %s" % (flag, flag, n[len("kardo ("):-1]), d, n, d) for n in counted
             for flag, d in (("u", "d"), ("c", "c"))]
    for label, kd, peer, pd in RATIOS + extra:
        if KARDO in figures and peer in figures:
            per_round = [a / b for a, b in zip(figures[KARDO][kd], figures[peer][pd])]
            ratios.append((os.path.basename(path), label, statistics.median(per_round)))
    spread = [(os.path.basename(path), t.name, max(figures[t.name]["c"]) / statistics.median(figures[t.name]["c"]),
               max(figures[t.name]["d"]) / statistics.median(figures[t.name]["d"]))
              for t in tool_list if t.name.startswith("kardo")]
    rows = []
    for t in tool_list:
        f = figures[t.name]
        rows.append((os.path.basename(path), t.name, size / f["csize"],
                     size / statistics.median(f["c"]) / 1e6, size / statistics.median(f["d"]) / 1e6,
                     max(f["rc"]) / 1024, max(f["rd"]) / 1024))
    return rows, ratios, spread


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("folder", nargs="?", default=os.path.join(here, "..", "..", "shared", "corpus", "silesia"))
    ap.add_argument("--kardo", default=os.path.join(here, "..", "build", "kardo"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", help="comma-separated file names to measure (all-concatenated "
                    "is the concatenation); default: every file and the concatenation")
    ap.add_argument("--cpus", help="run every process pinned to these CPUs (taskset -c)")
    ap.add_argument("--skip", help="comma-separated peers to leave out (zstd, gzip, cp, lz4)")
    ap.add_argument("--sizes", help="comma-separated sizes in bytes of files made by repeating the "
                    "concatenation (named repeated-SIZE)")
    ap.add_argument("--pipes", action="store_true", help="every tool as a filter between two pipes")
    ap.add_argument("--sync", action="store_true", help="sync before every timed run")
    ap.add_argument("--threads", help="comma-separated KARDO_THREADS counts to add as kardo rows")
    ap.add_argument("--strength", type=int, help="kardo compresses with --strength=N")
    args = ap.parse_args()
    SYNC[0] = args.sync
    ensure_tools()
    if args.cpus:
        PIN[:] = ["taskset", "-c", args.cpus]
    kardo = os.path.abspath(args.kardo)
    files = sorted(os.path.join(args.folder, f) for f in os.listdir(args.folder)
                   if os.path.isfile(os.path.join(args.folder, f)) and not f.startswith(".")
                   and f != "SHA256SUMS" and not f.endswith(".md"))
    tool_list = tools(kardo, [int(n) for n in args.threads.split(",")] if args.threads else [], args.strength)
    if args.skip:
        skipped = set(args.skip.split(","))
        tool_list = [t for t in tool_list if t.name.split()[0] not in skipped and t.name not in skipped]
    if args.pipes:
        tool_list = [piped(t) for t in tool_list]
    with tempfile.TemporaryDirectory(prefix="kardo-bench-") as work:
        joined = os.path.join(work, "all-concatenated")
        with open(joined, "wb") as out:
            for f in files:
                with open(f, "rb") as src:
                    shutil.copyfileobj(src, out)
        paths = files + [joined]
        for size in (int(n) for n in args.sizes.split(",")) if args.sizes else []:
            repeated = os.path.join(work, "repeated-%d" % size)
            with open(repeated, "wb") as out:
                while out.tell() < size:
                    with open(joined, "rb") as src:
                        out.write(src.read(size - out.tell()))
            paths.append(repeated)
        if args.only:
            wanted = set(args.only.split(","))
            paths = [p for p in paths if os.path.basename(p) in wanted]
        print("| file | tool | ratio | compress MB/s | decompress MB/s | peak RSS MiB (c / d) |")
        print("|---|---|---:|---:|---:|---:|")
        all_ratios, all_spread = [], []
        for path in paths:
            rows, ratios, spread = measure(path, work, tool_list, args.rounds)
            all_ratios += ratios
            all_spread += spread
            for r in rows:
                print("| %s | %s | %.3f | %.0f | %.0f | %.0f / %.0f |" % r, flush=True)
        print()
        print("| file | kardo (default threads) time / peer time | median of per-round ratios |")
        print("|---|---|---:|")
        for r in all_ratios:
            print("| %s | %s | %.2fx |" % r)
        print()
        print("| file | tool | compress: slowest / median | restore: slowest / median |")
        print("|---|---|---:|---:|")
        for r in all_spread:
            print("| %s | %s | %.2fx | %.2fx |" % r)


if __name__ == "__main__":
    main()
