"""kardo from Python: whole archives, kardo.open in both modes over real files
and file objects, the archives against `kardo -c`, and the errors."""

import ctypes
import io
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import kardo
from conftest import text_bytes

CONTENTS = {
    "empty": b"",
    "one byte": b"x",
    "text": text_bytes(300_000),
    "random": random.Random(3).randbytes(70_000),
}


def write_in_pieces(f, data, seed):
    rng = random.Random(seed)
    pos = 0
    while pos < len(data):
        n = rng.choice([1, 7, 4096, 100_000, 1 << 20])
        assert f.write(data[pos : pos + n]) == len(data[pos : pos + n])
        pos += n


class PipeLike(io.RawIOBase):
    """A file object that cannot seek or tell, as a socket's."""

    def __init__(self, data=b""):
        self._data = io.BytesIO(data)
        self.sent = bytearray()

    def readable(self):
        return True

    def writable(self):
        return True

    def readinto(self, b):
        return self._data.readinto(b)

    def write(self, b):
        self.sent += b
        return len(b)


@pytest.mark.parametrize("name", sorted(CONTENTS))
def test_archives_equal_kardo_c_through_every_writer(name, kardo_c, tmp_path):
    data = CONTENTS[name]
    expected = kardo_c(data)
    assert kardo.compress(data) == expected
    assert kardo.compress(data, workers=3) == expected
    assert kardo.decompress(expected) == data

    path = tmp_path / "out.krd"
    with kardo.open(path, "wb") as f:
        write_in_pieces(f, data, seed=len(data))
    assert path.read_bytes() == expected

    target = io.BytesIO(b"prefix")
    target.seek(6)
    with kardo.open(target, "wb") as f:
        f.write(data)
    assert not target.closed
    assert target.getvalue() == b"prefix" + expected


def test_two_blocks_written_and_read_in_pieces(two_blocks, kardo_c, tmp_path):
    expected = kardo_c(two_blocks)
    path = tmp_path / "big.krd"
    with kardo.open(path, "wb", workers=2) as f:
        write_in_pieces(f, two_blocks, seed=5)
    assert path.read_bytes() == expected

    with kardo.open(path, "rb") as f:
        got = bytearray()
        buffer = bytearray(3_000_001)
        while n := f.readinto(buffer):
            got += buffer[:n]
        assert f.read() == b""
    assert got == two_blocks
    with kardo.open(io.BytesIO(expected)) as f:
        lines = list(f)
    assert b"".join(lines) == two_blocks
    assert lines == two_blocks.splitlines(keepends=True)


def test_unseekable_target_keeps_the_first_header(kardo_exe, tmp_path):
    data = CONTENTS["text"]
    pipe = PipeLike()
    with kardo.open(pipe, "wb") as f:
        f.write(data)
    archive = bytes(pipe.sent)
    marked = kardo.compress(data)
    # Same records; the header lacks the content check.
    assert archive[16:] == marked[16:] and archive[:16] != marked[:16]
    assert archive[:3] == marked[:3] and archive[12:14] == marked[12:14]
    assert kardo.decompress(archive) == data
    (tmp_path / "piped.krd").write_bytes(archive)
    subprocess.run([kardo_exe, "-u", str(tmp_path / "piped.krd")], check=True, stdout=subprocess.DEVNULL)
    assert (tmp_path / "piped").read_bytes() == data
    with kardo.open(PipeLike(archive)) as f:
        assert f.read(10) == data[:10]
        assert f.seek(1000) == 1000
        assert f.read() == data[1000:]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)


@pytest.mark.parametrize("how", ["mode ab", "O_APPEND under mode wb"])
def test_a_file_opened_for_appending_gets_the_header_first(how, kardo_exe, tmp_path):
    # Its writes all go to the end, so no header can be put back at the start.
    first, second = CONTENTS["random"], CONTENTS["text"]
    path = tmp_path / "a.krd"
    path.write_bytes(kardo.compress(first))
    if how == "mode ab":
        raw = open(path, "ab")
    else:
        raw = os.fdopen(os.open(path, os.O_WRONLY | os.O_APPEND), "wb")
    with raw, kardo.open(raw, "wb") as f:
        f.write(second)
    assert kardo.decompress(path.read_bytes()) == first + second
    subprocess.run([kardo_exe, "-u", str(path)], check=True, stdout=subprocess.DEVNULL)
    assert (tmp_path / "a").read_bytes() == first + second


class Stop(Exception):
    pass


@pytest.mark.parametrize("target", ["path", "path, text", "BytesIO", "pipe", "appending"])
def test_a_block_left_by_an_exception_leaves_no_whole_archive(target, two_blocks, kardo_exe, tmp_path):
    # Past the first block, whose record one worker hands out before the failure.
    data = two_blocks[: kardo.BLOCK_SIZE + 50_000]
    path = tmp_path / "x.krd"
    out = {"path": path, "path, text": path, "BytesIO": io.BytesIO(), "pipe": PipeLike()}.get(target)
    if target == "appending":
        out = open(path, "ab")
    text = target.endswith("text")
    text_args = {"encoding": "latin-1", "newline": ""} if text else {}
    with pytest.raises(Stop):
        with kardo.open(out, "wt" if text else "wb", workers=1, **text_args) as f:
            f.write(data.decode("latin-1") if text else data)
            raise Stop()
    if target == "appending":
        out.close()
    archive = {"BytesIO": lambda: out.getvalue(), "pipe": lambda: bytes(out.sent)}.get(target, path.read_bytes)()
    assert len(archive) > kardo.BLOCK_SIZE // 4  # the first record went out
    expected = kardo.ERROR_TRUNCATED if target in ("pipe", "appending") else kardo.ERROR_NOT_ARCHIVE
    with pytest.raises(kardo.KardoError) as refused:
        kardo.decompress(archive)
    assert refused.value.status == expected
    path.write_bytes(archive)
    assert subprocess.run([kardo_exe, "-t", str(path)], stdout=subprocess.DEVNULL).returncode != 0

    # Left normally, the same block finishes the archive.
    with kardo.open(path, "wb") as f:
        f.write(data[:1000])
    assert kardo.decompress(path.read_bytes()) == data[:1000]


def test_a_writer_killed_half_way_leaves_no_whole_archive(kardo_exe, tmp_path):
    # Killed after the first block went out (no handler runs, no with block
    # ends): a file that can seek holds no archive until close writes its
    # header, as a killed `kardo -c` leaves none.
    path = tmp_path / "x.krd"
    child = (
        "import os, signal, sys, kardo\n"
        "f = kardo.open(sys.argv[1], 'wb', workers=1)\n"
        "f.write(b'kardo, killed half way ' * (kardo.BLOCK_SIZE // 23 + 5000))\n"
        "f.flush()\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    ended = subprocess.run([sys.executable, "-c", child, str(path)], env=env)
    assert ended.returncode == -signal.SIGKILL
    archive = path.read_bytes()
    assert len(archive) > 16  # the first record went out
    with pytest.raises(kardo.KardoError) as refused:
        kardo.decompress(archive)
    assert refused.value.status == kardo.ERROR_NOT_ARCHIVE
    assert subprocess.run([kardo_exe, "-t", str(path)], stdout=subprocess.DEVNULL).returncode != 0


def test_reading_kardo_c_archives(kardo_c, tmp_path):
    data = CONTENTS["text"]
    path = tmp_path / "t.krd"
    path.write_bytes(kardo_c(data))
    with kardo.open(path) as f:
        assert f.read(5) == data[:5]
        assert f.readline() == data[5 : data.index(b"\n") + 1]
        assert f.tell() == data.index(b"\n") + 1
        assert f.seek(200_000) == 200_000
        assert f.read(100) == data[200_000:200_100]
        assert f.seek(-100_100, io.SEEK_CUR) == 100_000  # back, through the record index
        assert f.read() == data[100_000:]
        assert f.seek(-7, io.SEEK_END) == len(data) - 7
        assert f.read() == data[-7:]
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
    assert f.closed
    with pytest.raises(ValueError):
        f.read()


def test_text_modes(tmp_path):
    text = "première ligne\nzweite Zeile\r\nthird\n" * 1000
    path = tmp_path / "t.txt.krd"
    with kardo.open(path, "wt", encoding="utf-8", newline="") as f:
        f.write(text)
    assert kardo.decompress(path.read_bytes()) == text.encode()
    with kardo.open(path, "rt", encoding="utf-8") as f:
        assert f.readline() == "première ligne\n"
        assert f.readline() == "zweite Zeile\n"  # universal newlines
        rest = f.read()
    assert rest == text.replace("\r\n", "\n")[len("première ligne\nzweite Zeile\n") :]
    with kardo.open(io.BytesIO(path.read_bytes()), "rt", encoding="latin-1", newline="") as f:
        assert f.read() == text.encode().decode("latin-1")


def test_levels_as_gzip_takes_them(kardo_exe, tmp_path):
    # Text with runs in it (zero pages, padding): each level is the archive
    # of kardo --strength=N -c, through every writer; 1 is kardo -c's.
    data = text_bytes(200_000) + bytes(100_000) + text_bytes(50_000, seed=9)
    source = tmp_path / "f"
    source.write_bytes(data)
    sizes = []
    for level in range(1, 10):
        subprocess.run([kardo_exe, f"--strength={level}", "-c", str(source)], check=True, stdout=subprocess.DEVNULL)
        want = (tmp_path / "f.krd").read_bytes()
        assert kardo.compress(data, level=level) == want
        assert kardo.compress(data, level=level, verify=True) == want
        with kardo.open(tmp_path / "g.krd", "wb", compresslevel=level) as f:
            write_in_pieces(f, data, level)
        assert (tmp_path / "g.krd").read_bytes() == want
        compressor = kardo.Compressor(level=level)
        out = compressor.compress(data)
        tail, header = compressor.finish()
        assert header + (out + tail)[16:] == want
        assert kardo.decompress(want) == data
        sizes.append(len(want))
    assert sizes[0] == len(kardo.compress(data))
    assert sizes[1] < sizes[0] and sizes[5] < sizes[2] < sizes[1]
    assert sizes[5:] == [sizes[5]] * 4
    for bad in (0, 10, -1, True, 1.5):
        with pytest.raises((ValueError, TypeError)):
            kardo.compress(b"x", level=bad)


def test_stream_objects_in_pieces():
    data = CONTENTS["text"]
    compressor = kardo.Compressor(level="7")
    out = b"".join(compressor.compress(data[i : i + 999]) for i in range(0, len(data), 999))
    tail, header = compressor.finish()
    archive = header + (out + tail)[16:]
    assert archive[2:3] == b"7"
    assert archive == kardo.compress(data, level=b"7")
    with pytest.raises(ValueError):
        compressor.compress(b"more")

    decompressor = kardo.Decompressor()
    got = b"".join(decompressor.decompress(archive[i : i + 1]) for i in range(len(archive)))
    got += decompressor.finish()
    assert got == data and decompressor.eof


def header_with(archive, offset, value):
    return archive[:offset] + value + archive[offset + len(value) :]


ARCHIVE = kardo.compress(CONTENTS["text"])
ERRORS = [
    ("no archive", b"this is not an archive", kardo.ERROR_NOT_ARCHIVE),
    ("shorter than a header", ARCHIVE[:10], kardo.ERROR_NOT_ARCHIVE),
    ("other version", header_with(ARCHIVE, 12, b"\x01\x00"), kardo.ERROR_VERSION),
    ("cut inside a record", ARCHIVE[:-1], kardo.ERROR_TRUNCATED),
    ("cut inside a length", ARCHIVE[:18], kardo.ERROR_TRUNCATED),
    ("content check fails", header_with(ARCHIVE, 4, bytes([ARCHIVE[4] ^ 1])), kardo.ERROR_DAMAGED),
]


@pytest.mark.parametrize("name,archive,status", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_carry_the_library_status_and_message(name, archive, status, tmp_path):
    with pytest.raises(kardo.KardoError) as whole:
        kardo.decompress(archive)
    assert whole.value.status == status
    assert str(whole.value) and str(whole.value) != str(status)
    path = tmp_path / "bad.krd"
    path.write_bytes(archive)
    with kardo.open(path) as f, pytest.raises(kardo.KardoError) as streamed:
        f.read()
    assert streamed.value.status == status
    assert str(streamed.value) == str(whole.value)


def test_refused_arguments(tmp_path):
    for mode in ["a", "rw", "rbt", "r+b"]:
        with pytest.raises(ValueError):
            kardo.open(tmp_path / "x.krd", mode)
    with pytest.raises(ValueError):
        kardo.open(tmp_path / "x.krd", "wb", encoding="utf-8")
    with pytest.raises(TypeError):
        kardo.open(42)
    with pytest.raises(ValueError):
        kardo.compress(b"x", workers=-1)
    with pytest.raises(ValueError):
        kardo.compress(b"x", level=b"ab")
    (tmp_path / "exists.krd").write_bytes(b"")
    with pytest.raises(FileExistsError):
        kardo.open(tmp_path / "exists.krd", "xb")


def test_coding_releases_the_gil():
    # Another thread that wakes every millisecond needs the GIL for each
    # wake; it can only run while compress codes if compress released it.
    # Held, no call sees more than the wake or two around its start and
    # end. A call takes some 50 ms, and on a busy machine a thread may
    # wait that long to be woken: up to 20 calls, until one sees 10 wakes.
    data = text_bytes(4 << 20) * 24
    wakes = 0
    done = threading.Event()

    def ticker():
        nonlocal wakes
        while not done.is_set():
            time.sleep(0.001)
            wakes += 1

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.01)
    seen = []
    try:
        while len(seen) < 20 and max(seen, default=0) < 10:
            before = wakes
            kardo.compress(data, workers=1)
            seen.append(wakes - before)
    finally:
        done.set()
        thread.join()
    assert max(seen) >= 10, seen


def test_the_module_leaves_signals_as_it_found_them(two_blocks, tmp_path):
    # A host program's dispositions and mask are its own: every entry point
    # that starts threads or writes files, then each signal's action as the
    # C library holds it (Python's own view would miss one set behind it).
    libc = ctypes.CDLL(None, use_errno=True)

    def action(sig):
        raw = ctypes.create_string_buffer(512)  # larger than any struct sigaction
        assert libc.sigaction(sig, None, raw) == 0
        return raw.raw[: ctypes.sizeof(ctypes.c_void_p)]  # the handler

    catchable = [s for s in signal.valid_signals() if s not in (signal.SIGKILL, signal.SIGSTOP)]
    before = {s: action(s) for s in catchable}
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    archive = kardo.compress(two_blocks, workers=4)
    assert kardo.decompress(archive, workers=4) == two_blocks
    with kardo.open(tmp_path / "f.krd", "wb", workers=4) as f:
        f.write(two_blocks)
    with kardo.open(tmp_path / "f.krd", "rb", workers=4) as f:
        assert f.read() == two_blocks
    assert {s: action(s) for s in catchable} == before
    assert signal.pthread_sigmask(signal.SIG_BLOCK, []) == mask
