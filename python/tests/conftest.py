"""Shared fixtures: sample contents and the kardo program (KARDO_EXE)."""

import os
import random
import shutil
import subprocess

import pytest

import kardo


def text_bytes(size, seed=1):
    """Text with repeats, as logs have: lines of numbers and words, drawn
    from a pool of a few thousand."""
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"kardo", b"block", b"record", b"\xc3\xa9t\xc3\xa9"]
    pool = [
        b"%d,%s,%d\n" % (rng.randint(0, 99999), b" ".join(rng.choices(words, k=rng.randint(1, 12))), n)
        for n in range(4000)
    ]
    out = b"".join(rng.choices(pool, k=size // 40 + 1))
    while len(out) < size:
        out += out
    return out[:size]


@pytest.fixture(scope="session")
def kardo_exe():
    exe = os.environ.get("KARDO_EXE") or shutil.which("kardo")
    if not exe:
        pytest.skip("no kardo program (KARDO_EXE)")
    return exe


@pytest.fixture
def kardo_c(kardo_exe, tmp_path):
    """Returns the archive `kardo -c` writes for some content."""

    def run(data):
        source = tmp_path / "kardo-c-input"
        source.write_bytes(data)
        subprocess.run([kardo_exe, "-c", str(source)], check=True, stdout=subprocess.DEVNULL)
        archive = tmp_path / "kardo-c-input.krd"
        out = archive.read_bytes()
        source.unlink()
        archive.unlink()
        return out

    return run


# Two records, the second short: the content crosses a 32 MiB block.
@pytest.fixture(scope="session")
def two_blocks():
    return text_bytes(kardo.BLOCK_SIZE + 100_000, seed=2)
