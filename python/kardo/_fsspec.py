"""The compression "krd" for fsspec (and with it Dask, pandas through fsspec)."""

import importlib.util


def fsspec_open(infile, mode="rb", **kwargs):
    """fsspec's compression callback: a KardoFile over the file fsspec opened."""
    from ._file import KardoFile

    return KardoFile(infile, mode[0] + "b", **kwargs)


def register():
    """Registers "krd" with fsspec when it is installed (without it, nothing).

    fsspec looks compressions up in the process that opens the file: on a
    Dask cluster every worker must have imported kardo (README: "Dask").
    """
    if importlib.util.find_spec("fsspec") is None:
        return
    from fsspec.compression import register_compression

    # force: importing kardo again (a reload) must not fail.
    register_compression("krd", fsspec_open, "krd", force=True)
