"""KardoFile.seek through the library's record index: any offset, from the
start, the current position or the end, of a single or an appended archive,
gives the bytes a sequential read gives there; and an appended archive reads
whole through kardo.open."""

import io
import random

import pytest

import kardo
from conftest import text_bytes

BLOCK = kardo.BLOCK_SIZE


def unmarked(archive):
    """The header a pipe gets: no content check."""
    header = bytearray(archive[:16])
    header[3:12] = bytes(9)
    header[14:16] = bytes(2)
    return bytes(header) + archive[16:]


@pytest.fixture(scope="module")
def appended():
    """Three members: two blocks and a bit, a small one without a check, and
    one block exactly; the content is theirs end to end."""
    parts = [text_bytes(2 * BLOCK + 70_000, seed=5), text_bytes(50_000, seed=6), text_bytes(BLOCK, seed=7)]
    archives = [kardo.compress(parts[0]), unmarked(kardo.compress(parts[1])), kardo.compress(parts[2])]
    return b"".join(archives), b"".join(parts)


@pytest.mark.parametrize("workers", [1, 3])
def test_random_seeks_read_what_a_sequential_read_gives(appended, workers, tmp_path):
    archive, content = appended
    path = tmp_path / "x.krd"
    path.write_bytes(archive)
    rng = random.Random(workers)
    size = len(content)
    offsets = [0, size - 1, size, BLOCK - 1, BLOCK, 2 * BLOCK + 70_000, size - BLOCK] + [
        rng.randrange(size) for _ in range(12)
    ]
    with kardo.open(path, workers=workers) as f:
        assert f.read() == content  # sequentially, checked
        for offset in offsets:
            n = rng.choice([1, 100, 70_000, BLOCK + 5])
            whence = rng.choice([io.SEEK_SET, io.SEEK_CUR, io.SEEK_END])
            relative = {io.SEEK_SET: 0, io.SEEK_CUR: f.tell(), io.SEEK_END: size}[whence]
            assert f.seek(offset - relative, whence) == offset
            assert f.tell() == offset
            assert f.read(n) == content[offset : offset + n], (offset, n, whence)
            assert f.tell() == min(size, offset + n)
        assert f.seek(0, io.SEEK_END) == size
        assert f.read() == b""
        # Past the end: at the end, as a read forward would stop.
        assert f.seek(size + 10) == size
        assert f.read(5) == b""


def test_seek_in_a_single_archive_and_after_it_the_check(two_blocks, tmp_path):
    path = tmp_path / "two.krd"
    path.write_bytes(kardo.compress(two_blocks))
    with kardo.open(path) as f:
        middle = len(two_blocks) // 2
        f.seek(middle)
        assert f.read(1000) == two_blocks[middle : middle + 1000]
        f.seek(-10, io.SEEK_END)
        assert f.read() == two_blocks[-10:]
        # Back to the start: read whole again, with the content check.
        f.seek(0)
        assert f.read() == two_blocks


def test_seek_from_the_end_while_the_archive_is_not_all_read(tmp_path):
    # One worker: a record is taken whole before it is decoded, so that the
    # second is not all read when the reader is near the end of the first.
    # Both seeks go less than a block forward, so both read on from there:
    # the second reads the record index first.
    block = kardo.BLOCK_SIZE
    data = text_bytes(block + block * 9 // 10, seed=5)
    path = tmp_path / "two.krd"
    path.write_bytes(kardo.compress(data))
    with kardo.open(path, workers=1) as f:
        at = block * 9 // 10
        f.seek(at)
        assert f.read(1000) == data[at : at + 1000]
        f.seek(-10, io.SEEK_END)
        assert f.read() == data[-10:]


def test_seek_without_a_seekable_file_goes_forward_by_reading(two_blocks):
    class Pipe(io.RawIOBase):
        def __init__(self, data):
            self._data = io.BytesIO(data)

        def readable(self):
            return True

        def readinto(self, b):
            return self._data.readinto(b)

    with kardo.open(Pipe(kardo.compress(two_blocks[:300_000]))) as f:
        assert f.seek(200_000) == 200_000
        assert f.read(10) == two_blocks[200_000:200_010]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(-5, io.SEEK_END)
        with pytest.raises(io.UnsupportedOperation):
            f.seek(10)


def test_appended_members_checked_each_on_its_own(tmp_path):
    a, b = text_bytes(40_000, seed=8), text_bytes(90_000, seed=9)
    ka, kb = kardo.compress(a), kardo.compress(b)
    cases = [
        (ka + kb, a + b),
        (unmarked(ka) + kb, a + b),
        (ka + kardo.compress(b"") + unmarked(kb), a + b),
    ]
    for archive, content in cases:
        assert kardo.decompress(archive) == content
        with kardo.open(io.BytesIO(archive)) as f:
            assert f.read() == content
    bad = bytearray(kb)
    bad[5] ^= 1  # the second member's check
    for archive, status in [(ka + bytes(bad), kardo.ERROR_DAMAGED), (ka + kb[:-3], kardo.ERROR_TRUNCATED),
                            (ka + kb[:9], kardo.ERROR_TRUNCATED)]:
        with pytest.raises(kardo.KardoError) as error:
            with kardo.open(io.BytesIO(archive)) as f:
                f.read()
        assert error.value.status == status


def test_index_of_an_appended_archive(appended):
    archive, content = appended
    index = kardo.ArchiveIndex(lambda offset, n: archive[offset : offset + n], len(archive))
    records = index.records()
    assert [member for _, _, member in records] == [0, 0, 0, 1, 2]
    assert index.content_size() == len(content)
    record, start, offset = index.locate(2 * BLOCK + 70_000 + 10)
    assert (record, start) == (3, 2 * BLOCK + 70_000)
    assert kardo.decode_block(archive[offset : offset + records[3][1]]) == content[start : start + 50_000]
    assert index.locate(len(content)) == (5, len(content), 0)
    with pytest.raises(kardo.KardoError) as error:
        kardo.ArchiveIndex(lambda offset, n: archive[offset : offset + n], len(archive) - 1)
    assert error.value.status == kardo.ERROR_TRUNCATED


def test_index_read_errors_come_through():
    archive = kardo.compress(text_bytes(1000))

    def failing(offset, n):
        if offset >= 16:
            raise OSError("the disk went away")
        return archive[offset : offset + n]

    with pytest.raises(OSError, match="the disk went away"):
        kardo.ArchiveIndex(failing, len(archive))
    # Fewer bytes than the size says: the archive is cut short.
    with pytest.raises(kardo.KardoError) as error:
        kardo.ArchiveIndex(lambda offset, n: archive[offset : offset + n], len(archive) + 10)
    assert error.value.status == kardo.ERROR_TRUNCATED
