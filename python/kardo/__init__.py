"""kardo: fast single-pass LZP compression of .krd archives.

    kardo.compress(data) -> bytes          the whole archive, as `kardo -c` writes it
    kardo.decompress(archive) -> bytes     its content
    kardo.open(file, mode="rb") -> file    read or write an archive as a file
    kardo.Compressor / kardo.Decompressor  the same in pieces of any size

Importing kardo registers the compression "krd" (extension .krd) with
fsspec when fsspec is installed, so fsspec.open("x.csv.krd",
compression="infer") and Dask's readers take .krd files; kardo.dask reads
one large archive as one partition per record.

Failures of the library raise KardoError, whose str() is the library's
description and whose attribute status is its status code (ERROR_*).
"""

from ._kardo import (
    BLOCK_SIZE,
    ArchiveIndex,
    ERROR_ARGUMENT,
    ERROR_DAMAGED,
    ERROR_NOT_ARCHIVE,
    ERROR_OUTPUT_TOO_SMALL,
    ERROR_READ,
    ERROR_TRUNCATED,
    ERROR_VERIFY,
    ERROR_VERSION,
    ERROR_WRITE,
    Compressor,
    Decompressor,
    KardoError,
    compress,
    decode_block,
    decode_bound,
    decompress,
    library_version,
)
from ._file import KardoFile, open
from . import _fsspec

__version__ = library_version

__all__ = [
    "ArchiveIndex",
    "BLOCK_SIZE",
    "Compressor",
    "Decompressor",
    "KardoError",
    "KardoFile",
    "compress",
    "decompress",
    "open",
]

_fsspec.register()
