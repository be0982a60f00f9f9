#!/usr/bin/python3
"""Reads one large .krd archive on a Dask LocalCluster of 1, then N worker
processes (one thread each), as one partition per record (kardo.dask), and
shows the wall time of each read side by side.

usage: PYTHONPATH=build/python bench/dask_records.py [--mb 500] [--workers 1,3] [--dir DIR] [--runs 3]

The archive is made of generated log-like text (numbered lines of words from
a pool) of the given size in MB; it is written once into DIR (default: a
temporary folder) and left there for the next run. Four reads are timed per
cluster (best of --runs, each on a new cluster): the partitions'
bytes only (restore and line split, no Python objects per line), lines
counted (kardo.dask.read_text(...).count()), a CSV column summed
(kardo.dask.read_csv), and the uncompressed file's lines counted by
dask.bag.read_text with 32 MiB blocks, for comparison.
"""

import argparse
import os
import random
import tempfile
import time

import dask
import dask.bag
import distributed

import kardo
import kardo.dask


def make_text(size, seed=1):
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "kardo", "block", "record", "line", "worker"]
    pool = [
        ("%d,%s,%d\n" % (rng.randint(0, 99999), " ".join(rng.choices(words, k=rng.randint(1, 12))), n)).encode()
        for n in range(20000)
    ]
    out = bytearray(b"id,words,n\n")
    while len(out) < size:
        out += b"".join(rng.choices(pool, k=100000))
    return bytes(out[: out.rindex(b"\n", 0, size) + 1])


def best_of(workers, runs, f):
    """The shortest of runs timings of f, each on a new cluster of that many
    worker processes (nothing kept from a run before: the plain reader's
    tasks have the same names every time), and f's result."""
    times = []
    for _ in range(runs):
        with dask.config.set({"distributed.worker.preload": ["kardo"]}):
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                          dashboard_address=None, silence_logs=40) as cluster:
                with distributed.Client(cluster):
                    start = time.perf_counter()
                    result = f()
                    times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=500)
    parser.add_argument("--workers", default="1,3")
    parser.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "kardo-dask-bench"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    plain = os.path.join(args.dir, f"logs-{args.mb}MB.csv")
    archive = plain + ".krd"
    if not os.path.exists(archive):
        data = make_text(args.mb * 1000 * 1000)
        with open(plain, "wb") as f:
            f.write(data)
        with kardo.open(archive, "wb") as f:
            f.write(data)
    size = os.path.getsize(plain)
    fs = kardo.dask._paths(archive, None)[0]
    records = kardo.dask.records(fs, archive)
    print(f"{plain}: {size / 1e6:.0f} MB, archive {os.path.getsize(archive) / 1e6:.0f} MB, "
          f"{len(records) if records else 1} partitions")

    print(f"{'workers':>7} {'bytes only':>11} {'read_text count':>16} {'read_csv sum':>13} {'plain read_text':>16}")
    for n in [int(w) for w in args.workers.split(",")]:
        raw, total = best_of(n, args.runs, lambda: dask.delayed(sum)(
            [dask.delayed(len)(part) for part in kardo.dask._line_partitions(fs, archive)]).compute())
        assert total == size
        text, lines = best_of(n, args.runs, lambda: kardo.dask.read_text(archive).count().compute())
        csv, _ = best_of(n, args.runs, lambda: kardo.dask.read_csv(archive)["n"].sum().compute())
        ref, ref_lines = best_of(
            n, args.runs, lambda: dask.bag.read_text(plain, blocksize=32 << 20).count().compute())
        assert lines == ref_lines
        print(f"{n:>7} {raw:>10.2f}s {text:>15.2f}s {csv:>12.2f}s {ref:>15.2f}s", flush=True)


if __name__ == "__main__":
    main()
