#!/usr/bin/env python3
"""Speed of the decoder (or, with --encode, the encoder) against a baseline
revision's, per file.

Runs a codec_bench built with -DKARDO_BENCH_BASELINE=<revision>, the two
coders interleaved in random order for --rounds repetitions, and prints
for every file the best time of each and their ratio (baseline / current,
so above 1 is faster), and the median of the per-round ratios;
decode_frontier is held to the baseline's own streaming entry. Extra
arguments go to codec_bench, e.g. a folder.

  bench/decode_ratio.py build-bench/bench/codec_bench --rounds 11 [folder]
  bench/decode_ratio.py --encode build-bench/bench/codec_bench --rounds 11 [folder]
"""
import argparse
import json
import statistics
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("bench", help="codec_bench built with a baseline")
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--filter", default=None,
                    help="benchmark filter (default: every decode variant; with --encode, "
                    "encode and encode_baseline, each taking its table per call)")
    ap.add_argument("--encode", action="store_true", help="the encoders instead of the decoders")
    a, rest = ap.parse_known_args()
    direction = "encode" if a.encode else "decode"
    baseline = direction + "_baseline"
    if a.filter is None:
        a.filter = "^encode(_baseline)?/" if a.encode else "decode"
    cmd = [a.bench, f"--benchmark_filter={a.filter}",
           f"--benchmark_repetitions={a.rounds}",
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_min_time=0.2", "--benchmark_format=json", *rest]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    best = {}
    rounds = {}  # (variant, name) -> {repetition: time}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        variant, name = b["run_name"].split("/", 1)
        t = b["real_time"]
        key = (variant, name)
        best[key] = min(best.get(key, t), t)
        rounds.setdefault(key, {})[b.get("repetition_index", 0)] = t
    variants = sorted({v for v, _ in best})
    if baseline not in variants:
        sys.exit("no %s results: build with -DKARDO_BENCH_BASELINE" % baseline)
    # A variant is held to its own baseline when there is one
    # (decode_frontier to decode_frontier_baseline), else to the plain one.
    others = [v for v in variants if not v.endswith("_baseline")]
    own = {v: v + "_baseline" if v + "_baseline" in variants else baseline for v in others}
    print("file      baseline ms  " + "  ".join(f"{v:>14} ms  ratio  paired" for v in others))
    print("(ratios against " + ", ".join(sorted(set(own.values()))) + "; ratio of the best times, and the median "
          "of the ratios within each round, which a busy machine moves less)")
    for name in sorted({n for _, n in best}):
        base = best[(baseline, name)]
        cols = []
        for v in others:
            t = best.get((v, name))
            b = best.get((own[v], name))
            # Random interleaving runs every benchmark once per repetition,
            # so the same repetition of two of them ran in the same round.
            mine, theirs = rounds.get((v, name), {}), rounds.get((own[v], name), {})
            paired = [theirs[r] / mine[r] for r in mine if r in theirs and mine[r] > 0]
            p = f"{statistics.median(paired):6.2f}x" if paired else " " * 7
            cols.append(f"{t:17.2f}  {b / t:5.2f}x  {p}" if t and b else " " * 33)
        print(f"{name:10} {base:11.2f}  " + "  ".join(cols))


if __name__ == "__main__":
    main()
