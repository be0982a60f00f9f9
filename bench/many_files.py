#!/usr/bin/env python3
"""Whole-process times of kardo on many files against zstd and lz4.

  bench/many_files.py --kardo build/kardo --set small --dir /dev/shm/many
  bench/many_files.py --kardo build/kardo --set mix --dir /work/tmp/many
  bench/many_files.py --kardo build/kardo --set pieces --dir /work/tmp/many --sync
  bench/many_files.py --kardo build/kardo --set tree --tree /usr/include --dir /dev/shm/many
  bench/many_files.py --kardo build/kardo --sizes --dir /dev/shm/many

--set small: 3,000 files of 100 B to 20 KB cut from the corpus; --set mix:
40 files whose sizes are spread evenly on a log scale from 100 B to 50 MB;
--set pieces: 2,000 files of 4 KiB to 256 KiB (log scale) cut from the
corpus; --set tree: the first --limit files (by name) of the tree --tree
copied with its folders, the names given as paths into them. --sync flushes
the disk before every timed command, so that no run pays for the writes of
the one before it.
Every command gets all the names on one command line, as `kardo -c *.log`
does: kardo with the default workers and with KARDO_THREADS=1, `zstd -1` /
`zstd -d` and `lz4 -1 -m` / `lz4 -d -m`. Each run writes fresh names: the
outputs of the run before are removed before the clock starts. The tools
take turns within a round, in a new random order every round; the table
gives each one's median time and the median of its per-round ratios to
zstd's.

--sizes: one file at each size from 100 B to 100 MB, the default workers
against KARDO_THREADS=1 (median of the per-round ratios), for both
directions: where a second thread starts to pay.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

CORPUS = "/work/shared/corpus/silesia"


def corpus_bytes(path):
    names = sorted(os.listdir(path))
    return b"".join(open(os.path.join(path, n), "rb").read() for n in names)


def cut(data, size, rng):
    if size >= len(data):
        return (data * (size // len(data) + 1))[:size]
    at = rng.randrange(0, len(data) - size)
    return data[at:at + size]


def copy_tree(tree, folder, limit):
    names = []
    for root, dirs, files in os.walk(tree):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(root, f)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            names.append(os.path.relpath(path, tree))
            if len(names) == limit:
                break
        if len(names) == limit:
            break
    for n in names:
        os.makedirs(os.path.join(folder, os.path.dirname(n)), exist_ok=True)
        shutil.copyfile(os.path.join(tree, n), os.path.join(folder, n))
    return names


def make_set(kind, data, folder, rng, args):
    os.makedirs(folder, exist_ok=True)
    if kind == "tree":
        return copy_tree(args.tree, folder, args.limit)
    if kind == "small":
        sizes = [rng.randint(100, 20 * 1024) for _ in range(3000)]
    elif kind == "pieces":
        sizes = [int(4096 * 64 ** rng.random()) for _ in range(2000)]
    else:
        lo, hi, n = 100, 50 << 20, 40
        sizes = [int(lo * (hi / lo) ** (i / (n - 1))) for i in range(n)]
        rng.shuffle(sizes)
    names = []
    for i, size in enumerate(sizes):
        name = "f%04d" % i
        with open(os.path.join(folder, name), "wb") as f:
            f.write(cut(data, size, rng))
        names.append(name)
    return names


def timed(cmd, cwd, env, sync=False):
    if sync:
        os.sync()
    t0 = time.perf_counter()
    r = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit("failed (%d): %s" % (r.returncode, " ".join(cmd[:4])))
    return t


def remove(folder, names):
    for n in names:
        try:
            os.remove(os.path.join(folder, n))
        except FileNotFoundError:
            pass


def table(results, base, title):
    print("\n| %s | median s | / %s (median of per-round ratios) |" % (title, base))
    print("|---|---:|---:|")
    for name, times in results.items():
        ratios = [t / b for t, b in zip(times, results[base])]
        print("| %s | %.3f | %.2fx |" % (name, statistics.median(times), statistics.median(ratios)))


def run_set(args, data, rng):
    root = os.path.join(args.dir, args.set)
    shutil.rmtree(root, ignore_errors=True)
    src = os.path.join(root, "src")
    names = make_set(args.set, data, src, rng, args)
    kardo = os.path.abspath(args.kardo)
    env = dict(os.environ)
    env.pop("KARDO_THREADS", None)
    one = dict(env, KARDO_THREADS="1")
    # name: (compress command, archive suffix, restore command, environment)
    tools = {
        "kardo": ([kardo, "-c"], ".krd", [kardo, "-u"], env),
        "kardo, KARDO_THREADS=1": ([kardo, "-c"], ".krd", [kardo, "-u"], one),
        "zstd -1 / -d": (["zstd", "-q", "-1"], ".zst", ["zstd", "-q", "-d"], env),
        "lz4 -1 -m / -d -m": (["lz4", "-q", "-1", "-m"], ".lz4", ["lz4", "-q", "-d", "-m"], env),
    }
    if args.against:
        # Another build of kardo in the same rounds: its archives are the
        # same bytes, so it restores from the same folder.
        other = os.path.abspath(args.against)
        tools["against"] = ([other, "-c"], ".krd", [other, "-u"], env)
        tools["against, KARDO_THREADS=1"] = ([other, "-c"], ".krd", [other, "-u"], one)
    # Archives to restore, each tool's in a folder of its own.
    for name, (c, suffix, u, e) in tools.items():
        if name.endswith("=1") or name == "against":
            continue
        timed(c + names, src, e)
        folder = os.path.join(root, suffix[1:])
        for n in names:
            os.makedirs(os.path.join(folder, os.path.dirname(n)), exist_ok=True)
            os.replace(os.path.join(src, n + suffix), os.path.join(folder, n + suffix))
    comp = {k: [] for k in tools}
    rest = {k: [] for k in tools}
    for _ in range(args.rounds):
        order = list(tools)
        rng.shuffle(order)
        for name in order:
            c, suffix, u, e = tools[name]
            archives = [n + suffix for n in names]
            remove(src, archives)
            comp[name].append(timed(c + names, src, e, args.sync))
            remove(src, archives)
            folder = os.path.join(root, suffix[1:])
            remove(folder, names)
            rest[name].append(timed(u + archives, folder, e, args.sync))
            remove(folder, names)
    total = sum(os.path.getsize(os.path.join(src, n)) for n in names)
    print("%s: %d files, %.1f MB, in %s, %d rounds" % (args.set, len(names), total / 1e6, args.dir, args.rounds))
    table(comp, "zstd -1 / -d", "compress")
    table(rest, "zstd -1 / -d", "restore")
    shutil.rmtree(root, ignore_errors=True)


def run_sizes(args, data, rng):
    root = os.path.join(args.dir, "sizes")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    kardo = os.path.abspath(args.kardo)
    env = dict(os.environ)
    env.pop("KARDO_THREADS", None)
    one = dict(env, KARDO_THREADS="1")
    sizes = [100, 1 << 10, 16 << 10, 256 << 10, 1 << 20, 2 << 20, 4 << 20, 6 << 20, 8 << 20, 16 << 20,
             32 << 20, 64 << 20, 100 << 20]
    print("| size | -c default / THREADS=1 | -u default / THREADS=1 |")
    print("|---:|---:|---:|")
    for size in sizes:
        path = os.path.join(root, "f")
        with open(path, "wb") as f:
            f.write(cut(data, size, rng))
        # Short files: many runs in one timing, so that start-up noise averages out.
        reps = max(1, min(200, (64 << 20) // max(size, 1) // 8))
        ratios = {"c": [], "u": []}
        for _ in range(args.rounds):
            for mode in ("c", "u"):
                target = "f" if mode == "c" else "a.krd"
                if mode == "u":
                    shutil.copyfile(path + ".krd", os.path.join(root, "a.krd"))
                pair = []
                for e in rng.sample([env, one], 2):
                    t0 = time.perf_counter()
                    for _ in range(reps):
                        subprocess.run([kardo, "-" + mode, target], cwd=root, env=e, stdout=subprocess.DEVNULL)
                    pair.append((e is env, time.perf_counter() - t0))
                d = [t for is_default, t in pair if is_default][0]
                s = [t for is_default, t in pair if not is_default][0]
                ratios[mode].append(d / s)
            if not os.path.exists(path + ".krd"):
                subprocess.run([kardo, "-c", "f"], cwd=root, env=one, stdout=subprocess.DEVNULL)
        print("| %d | %.3f | %.3f |" % (size, statistics.median(ratios["c"]), statistics.median(ratios["u"])))
    shutil.rmtree(root, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--kardo", required=True)
    p.add_argument("--set", choices=["small", "mix", "pieces", "tree"], default="small")
    p.add_argument("--tree", default="/usr/include", help="--set tree: the tree to copy")
    p.add_argument("--limit", type=int, default=5000, help="--set tree: at most this many files")
    p.add_argument("--sync", action="store_true", help="flush the disk before every timed command")
    p.add_argument("--sizes", action="store_true", help="default workers against one, file by file")
    p.add_argument("--dir", default="/dev/shm/kardo-many")
    p.add_argument("--corpus", default=CORPUS)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--against", help="another kardo build, timed in the same rounds (--set only)")
    args = p.parse_args()
    rng = random.Random(args.seed)
    data = corpus_bytes(args.corpus)
    if args.sizes:
        run_sizes(args, data, rng)
    else:
        run_set(args, data, rng)


if __name__ == "__main__":
    main()
