"""Dask readers that restore one large .krd archive on many workers at once.

    kardo.dask.read_text("logs/*.krd")        a dask.bag of lines
    kardo.dask.read_csv("big.csv.krd")        a dask.dataframe

Every record of an archive restores on its own, so each record becomes a
partition: restored by whichever worker runs it, next to the others. A line
belongs to the partition of the record where it starts; the bytes of a line
that runs on into the next record come from that record's start (a small
task per record), so only line fragments travel between workers.

A record is made a partition only when the archive reads as whole blocks:
two records or more, every one but the last of its member long enough to
restore to a whole 32 MiB block (kardo.decode_bound), the last ending at the
file's end. The members of an appended archive (`cat a.krd b.krd`) give
their records in order, found by the library's index (kardo.ArchiveIndex).
Any other file (a small archive, one written in short blocks by another
writer, a cut or damaged one) is one partition restored by the stream
reader, which also verifies the content check and reports damage exactly as
kardo.open does. Per-record partitions cannot verify the content check (it
covers the whole content in order); each record's block is still checked as
it is decoded.

These readers need only kardo on the client: their tasks import it on the
workers. The plain Dask readers (dask.bag.read_text,
dask.dataframe.read_csv with compression="krd") open files through fsspec in
the workers, which must have imported kardo (README: "Dask").
"""

import io

import dask
import dask.bag

from fsspec.core import get_fs_token_paths

from ._file import KardoFile
from ._kardo import (
    BLOCK_SIZE,
    ERROR_DAMAGED,
    ERROR_TRUNCATED,
    ArchiveIndex,
    KardoError,
    decode_block,
    decode_bound,
)

# Content the client restores to find a CSV file's header and column types.
_CSV_SAMPLE = 256 * 1024


def records(fs, path):
    """The (offset, length) of each record body of the archive at path on the
    fsspec file system fs, when they can be read as partitions (see the
    module's description); None when the file must be read as one piece.
    The records of every member of an appended archive count, in order.
    Raises KardoError at once for a file whose header is not an archive's."""
    size = fs.size(path)
    try:
        index = ArchiveIndex(lambda offset, n: fs.cat_file(path, start=offset, end=offset + n), size)
    except KardoError as error:
        if error.status in (ERROR_TRUNCATED, ERROR_DAMAGED):
            return None  # the stream reader reports it, after the content before it
        raise
    found = index.records()
    if len(found) < 2:
        return None
    # Every record but the last of its member must restore to a whole block.
    for (_, length, member), (_, _, after) in zip(found, found[1:]):
        if member == after and decode_bound(length) < BLOCK_SIZE:
            return None
    return [(offset, length) for offset, length, _ in found]


# ---- Tasks (module functions, so that workers import kardo to run them) ----


def _restore_record(fs, path, offset, length):
    return decode_block(fs.cat_file(path, start=offset, end=offset + length))


def _restore_file(fs, path):
    with fs.open(path, "rb") as raw, KardoFile(raw) as f:
        return f.read()


def _edge(block):
    """What the neighbours need of a record's content: (its bytes through its
    first newline, or all of them when it has none; whether it has one;
    whether it ends with one)."""
    first = block.find(b"\n")
    return (block if first < 0 else block[: first + 1], first >= 0, block.endswith(b"\n"))


def _own_lines(block, before, after, later):
    """The bytes of the lines that start in this record: from its first line
    start (its start, when the record before ends with a newline) through the
    end of its last line, which may lie in the records after it. before and
    after: the _edge of the records before and after (None for the first and
    the last); later: the contents of the records after that, taken only as
    far as a line longer than the next record needs (an iterable)."""
    start = 0
    if before is not None and not before[2]:
        first = block.find(b"\n")
        if first < 0:
            return b""
        start = first + 1
    if start == len(block):
        return b""
    if after is None or block.endswith(b"\n"):
        return block[start:]
    pieces = [memoryview(block)[start:], after[0]]
    if not after[1]:
        for content in later:
            first = content.find(b"\n")
            if first >= 0:
                pieces.append(memoryview(content)[: first + 1])
                break
            pieces.append(content)
    return b"".join(pieces)


def _partition(block, before, after, fs, path, later):
    return _own_lines(block, before, after, (_restore_record(fs, path, o, n) for o, n in later))


def _text_lines(data, encoding, errors):
    # As iterating over a file in text mode, as dask.bag.read_text does.
    return list(io.TextIOWrapper(io.BytesIO(data), encoding=encoding, errors=errors, newline=None))


def _csv_frame(data, header, meta, kwargs):
    import pandas

    if not data:
        return meta
    frame = pandas.read_csv(io.BytesIO(header + data if header else data), **kwargs)
    if not frame.dtypes.equals(meta.dtypes):
        frame = frame.astype(meta.dtypes.to_dict())
    return frame


# ---- Graphs ----


def _line_partitions(fs, path):
    """Delayed bytes, one per partition of the file: the lines that start in
    each record, or the whole content."""
    found = records(fs, path)
    if found is None:
        return [dask.delayed(_restore_file)(fs, path)]
    blocks = [dask.delayed(_restore_record)(fs, path, offset, length) for offset, length in found]
    edges = [dask.delayed(_edge)(block) for block in blocks]
    # A partition needs only its neighbours' edges, so each restored record
    # can be let go once its partition and the two beside it are done; the
    # rare line longer than a whole record restores the records after it
    # again in the partition's own task.
    last = len(blocks) - 1
    return [
        dask.delayed(_partition)(
            block,
            edges[i - 1] if i > 0 else None,
            edges[i + 1] if i < last else None,
            fs,
            path,
            found[i + 2 :],
        )
        for i, block in enumerate(blocks)
    ]


def _paths(urlpath, storage_options):
    fs, _, paths = get_fs_token_paths(urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise FileNotFoundError(f"no file matches {urlpath!r}")
    return fs, paths


def read_text(urlpath, encoding="utf-8", errors="strict", storage_options=None):
    """A dask.bag of the text lines of .krd archives (a path, a glob or a
    list; any fsspec URL), as dask.bag.read_text gives for the same files
    uncompressed: lines with their line ends, in order; one partition per
    record of an archive made of whole blocks, one per file otherwise."""
    fs, paths = _paths(urlpath, storage_options)
    parts = []
    for path in paths:
        parts += [dask.delayed(_text_lines)(data, encoding, errors) for data in _line_partitions(fs, path)]
    return dask.bag.from_delayed(parts)


def read_csv(urlpath, storage_options=None, **kwargs):
    """A dask.dataframe of CSV .krd archives (a path, a glob or a list; any
    fsspec URL), partitioned as read_text. kwargs go to pandas.read_csv for
    every partition; each file's first line is its header (unless header=None
    is given), and every partition gets the column types pandas finds in the
    first 256 KiB of the first file. As with dask.dataframe.read_csv, each
    partition's index starts at 0."""
    import dask.dataframe
    import pandas

    header = kwargs.get("header", "infer")
    if header == "infer":
        header = 0 if kwargs.get("names") is None else None
    if header not in (0, None):
        raise ValueError("read_csv takes header=0 (the first line) or header=None")
    fs, paths = _paths(urlpath, storage_options)
    meta = None
    parts = []
    for path in paths:
        with fs.open(path, "rb") as raw, KardoFile(raw) as f:
            sample = f.read(_CSV_SAMPLE)
            if len(sample) == _CSV_SAMPLE:
                sample = sample[: sample.rfind(b"\n") + 1] or sample + f.readline()
        if meta is None:
            meta = pandas.read_csv(io.BytesIO(sample), **kwargs).iloc[:0]
        first_line = sample[: sample.find(b"\n") + 1] if header == 0 else b""
        for i, data in enumerate(_line_partitions(fs, path)):
            parts.append(dask.delayed(_csv_frame)(data, first_line if i > 0 else b"", meta, kwargs))
    return dask.dataframe.from_delayed(parts, meta=meta)
