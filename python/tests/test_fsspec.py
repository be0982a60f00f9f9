""".krd through fsspec (the compression "krd") and pandas."""

import io

import pytest

import kardo
from conftest import text_bytes

fsspec = pytest.importorskip("fsspec", reason="fsspec is not installed (Debian: python3-fsspec)")


def test_fsspec_reads_and_writes_krd(tmp_path, kardo_c):
    data = text_bytes(200_000)
    path = tmp_path / "x.csv.krd"
    path.write_bytes(kardo_c(data))
    assert "krd" in fsspec.available_compressions()
    with fsspec.open(str(path), "rb", compression="infer") as f:
        assert f.read() == data
    with fsspec.open(f"file://{path}", "rt", compression="krd", encoding="utf-8") as f:
        assert f.readlines() == data.decode().splitlines(keepends=True)

    written = tmp_path / "w.csv.krd"
    with fsspec.open(str(written), "wt", compression="infer", encoding="utf-8") as f:
        f.write(data.decode())
    assert written.read_bytes() == kardo_c(data)  # the final header went back at 0

    memory = fsspec.filesystem("memory")
    with fsspec.open("memory://m.krd", "wb", compression="infer") as f:
        f.write(data)
    assert kardo.decompress(memory.cat("memory://m.krd")) == data


def test_pandas_reads_krd_through_a_file_object(tmp_path):
    pandas = pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    csv = b"a,b,c\n" + b"".join(b"%d,%d,name%d\n" % (i, i * i, i % 7) for i in range(5000))
    path = tmp_path / "t.csv.krd"
    path.write_bytes(kardo.compress(csv))
    expected = pandas.read_csv(io.BytesIO(csv))
    with kardo.open(path) as f:
        pandas.testing.assert_frame_equal(pandas.read_csv(f), expected)
    with fsspec.open(str(path), compression="infer") as f:
        pandas.testing.assert_frame_equal(pandas.read_csv(f), expected)
