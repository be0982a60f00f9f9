#!/usr/bin/env python3
"""Seconds kardo.open(archive).seek(offset) takes, and the peak memory:
the seek to the middle of a large archive that the record index serves.

    bench/python_seek.py ARCHIVE [OFFSET]   (PYTHONPATH: the build's python/)

OFFSET defaults to the middle of the content (give it for a build whose
seek cannot start from the end). Run it against two builds'
modules (PYTHONPATH=old/build/python and new/build/python), interleaved."""

import io
import resource
import sys
import time

import kardo

path = sys.argv[1]
with kardo.open(path) as f:
    size = f.seek(0, io.SEEK_END) if len(sys.argv) < 3 else None
offset = int(sys.argv[2]) if len(sys.argv) > 2 else size // 2
t0 = time.perf_counter()
with kardo.open(path) as f:
    assert f.seek(offset) == offset
    f.read(1 << 20)
t1 = time.perf_counter()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"seek to {offset} and read 1 MiB: {t1 - t0:.4f} s, peak {peak:.0f} MiB")
