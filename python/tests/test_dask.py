""".krd files in Dask: the plain readers through fsspec on a cluster of worker
processes, and kardo.dask's one partition per record."""

import hashlib

import pytest

import kardo
from conftest import text_bytes

for module, package in [("dask", "python3-dask"), ("distributed", "python3-distributed"),
                        ("pandas", "python3-pandas"), ("fsspec", "python3-fsspec")]:
    pytest.importorskip(module, reason=f"{module} is not installed (Debian: {package})")

import dask  # noqa: E402
import dask.bag  # noqa: E402
import dask.dataframe  # noqa: E402
import distributed  # noqa: E402
import pandas  # noqa: E402

import kardo.dask  # noqa: E402
from kardo.dask import _edge, _own_lines  # noqa: E402

BLOCK = kardo.BLOCK_SIZE


@pytest.fixture(scope="module")
def client():
    # Every worker imports kardo at its start, so that fsspec knows "krd"
    # there (the plain Dask readers open the files in the workers).
    with dask.config.set({"distributed.worker.preload": ["kardo"]}):
        with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                      dashboard_address=None, silence_logs=40) as cluster:
            with distributed.Client(cluster) as client:
                yield client


def own_parts(records):
    """The partitions' bytes for a list of record contents, as the tasks give."""
    edges = [_edge(r) for r in records]
    last = len(records) - 1
    return [
        _own_lines(r, edges[i - 1] if i else None, edges[i + 1] if i < last else None, iter(records[i + 2 :]))
        for i, r in enumerate(records)
    ]


@pytest.mark.parametrize("records,expected", [
    ([b"a\nb", b"c\nd\n", b"e"], [b"a\nbc\n", b"d\n", b"e"]),          # crossing, then aligned
    ([b"a\n", b"b\n"], [b"a\n", b"b\n"]),                              # every record ends a line
    ([b"ab", b"cd", b"ef\ng", b"h"], [b"abcdef\n", b"", b"gh", b""]),    # a line over three records
    ([b"a\nb", b"cd", b"e\n", b"\nf"], [b"a\nbcde\n", b"", b"", b"\nf"]),
    ([b"x", b"\n", b"y"], [b"x\n", b"", b"y"]),                         # a record that only ends a line
    ([b"\n", b"z"], [b"\n", b"z"]),
])
def test_lines_belong_to_the_record_where_they_start(records, expected):
    parts = own_parts(records)
    assert parts == expected
    assert b"".join(parts) == b"".join(records)


def write_pair(folder, name, data):
    (folder / name).write_bytes(data)
    (folder / (name + ".krd")).write_bytes(kardo.compress(data))


def test_plain_dask_readers_on_worker_processes(client, tmp_path):
    for i in range(8):
        rows = b"".join(b"%d,%d,w%d\n" % (i, j, (i * j) % 13) for j in range(3000))
        write_pair(tmp_path, f"data-{i}.csv", b"file,row,word\n" + rows)
        write_pair(tmp_path, f"log-{i}.txt", text_bytes(40_000, seed=i))
    frame = dask.dataframe.read_csv(str(tmp_path / "data-*.csv.krd"), compression="krd", blocksize=None)
    assert frame.npartitions == 8
    expected = dask.dataframe.read_csv(str(tmp_path / "data-*.csv")).compute()
    pandas.testing.assert_frame_equal(frame.compute(), expected)

    lines = dask.bag.read_text(str(tmp_path / "log-*.txt.krd"))  # compression inferred from .krd
    assert lines.npartitions == 8
    assert lines.compute() == dask.bag.read_text(str(tmp_path / "log-*.txt")).compute()


@pytest.fixture(scope="module")
def three_records(two_blocks, tmp_path_factory):
    """A CSV file of three records; lines cross both boundaries."""
    whole_lines = two_blocks[: two_blocks.rindex(b"\n") + 1]
    data = b"n,words,number\n" + whole_lines + whole_lines
    assert len(data) > 2 * BLOCK and data[BLOCK - 1] != ord("\n") and data[2 * BLOCK - 1] != ord("\n")
    folder = tmp_path_factory.mktemp("records")
    write_pair(folder, "big.csv", data)
    return folder / "big.csv", data


def test_one_partition_per_record(client, three_records):
    path, data = three_records
    archive = str(path) + ".krd"
    assert len(kardo.dask.records(kardo.dask._paths(archive, None)[0], archive)) == 3
    lines = kardo.dask.read_text(archive)
    assert lines.npartitions == 3
    # Each partition holds the lines that start in its record. Partitions are
    # compared by digest: bringing 60 MB of lines to the client takes minutes.
    ends = [data.index(b"\n", BLOCK - 1) + 1, data.index(b"\n", 2 * BLOCK - 1) + 1, len(data)]
    starts = [0] + ends[:-1]
    expected = [(data.count(b"\n", a, b), hashlib.sha256(data[a:b]).hexdigest()) for a, b in zip(starts, ends)]
    got = lines.map_partitions(
        lambda part: [(len(part), hashlib.sha256("".join(part).encode()).hexdigest())]
    ).compute()
    assert got == expected

    frame = kardo.dask.read_csv(archive)
    assert frame.npartitions == 3
    plain = dask.dataframe.read_csv(str(path), blocksize=BLOCK)
    assert list(frame.dtypes) == list(plain.dtypes)
    summary = [len(frame), frame["n"].sum(), frame["number"].sum(), frame["words"].str.len().sum()]
    assert dask.compute(*summary) == dask.compute(len(plain), plain["n"].sum(), plain["number"].sum(),
                                                 plain["words"].str.len().sum())


def test_other_archives_are_one_partition(client, tmp_path):
    # Records of short blocks (here taken from two archives, under a header
    # without the content check) cannot be whole blocks.
    first, second = kardo.compress(b"a,b\n1,2\n"), kardo.compress(b"3,4\n")
    unmarked = first[:3] + bytes(9) + first[12:14] + bytes(2)
    path = tmp_path / "short.csv.krd"
    path.write_bytes(unmarked + first[16:] + second[16:])
    fs = kardo.dask._paths(str(path), None)[0]
    assert kardo.dask.records(fs, str(path)) is None
    lines = kardo.dask.read_text(str(path))
    assert lines.npartitions == 1
    assert lines.compute() == ["a,b\n", "1,2\n", "3,4\n"]
    assert kardo.dask.read_csv(str(path)).compute().values.tolist() == [[1, 2], [3, 4]]

    (tmp_path / "no.krd").write_bytes(b"plain text, no archive\n")
    with pytest.raises(kardo.KardoError) as error:
        kardo.dask.read_text(str(tmp_path / "no.krd"))
    assert error.value.status == kardo.ERROR_NOT_ARCHIVE


def test_appended_archive_partitions_per_record_across_members(client, two_blocks, tmp_path):
    # A small member, then one of two records: three partitions, the first
    # member's only record short as a member's last may be.
    first = b"n,words,number\n" + two_blocks[:50_000]
    first = first[: first.rindex(b"\n") + 1]
    data = first + two_blocks
    path = tmp_path / "app.csv.krd"
    path.write_bytes(kardo.compress(first) + kardo.compress(two_blocks))
    fs = kardo.dask._paths(str(path), None)[0]
    found = kardo.dask.records(fs, str(path))
    # The first member's record, then the second's two, after its header.
    assert len(found) == 3 and found[0] == (20, len(kardo.compress(first)) - 20)
    assert found[1][0] == len(kardo.compress(first)) + 20
    lines = kardo.dask.read_text(str(path))
    assert lines.npartitions == 3
    got = lines.map_partitions(lambda part: [hashlib.sha256("".join(part).encode()).digest()]).compute()
    # Each partition: the lines that start in its record.
    ends = [len(first), data.index(b"\n", len(first) + BLOCK - 1) + 1, len(data)]
    starts = [0] + ends[:-1]
    assert got == [hashlib.sha256(data[a:b]).digest() for a, b in zip(starts, ends)]
