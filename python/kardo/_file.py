"""kardo.open and KardoFile: a .krd archive read or written as a file."""

import builtins
import io
import os

try:
    import fcntl
except ImportError:  # Windows: the mode string tells
    fcntl = None

from ._kardo import BLOCK_SIZE, ArchiveIndex, Compressor, Decompressor, decode_block

# Archive bytes asked of the underlying file at a time when reading.
READ_CHUNK = 1 << 20
_HEADER_SIZE = 16

_BINARY_MODES = {"r": "r", "rb": "r", "w": "w", "wb": "w", "x": "x", "xb": "x"}
_TEXT_MODES = {"rt": "r", "wt": "w", "xt": "x"}


def _position_if_seekable(fp):
    """fp's position when it can seek back to it, else None."""
    try:
        if not fp.seekable():
            return None
        return fp.tell()
    except (AttributeError, OSError, ValueError):
        return None


def _header_place(fp):
    """Where the checked header can go back to, or None: a file opened for
    appending writes at its end whatever the position, so it gets the header
    first (unchecked), as kardo_compress_file does for O_APPEND."""
    mode = getattr(fp, "mode", "")
    if isinstance(mode, str) and "a" in mode:
        return None
    if fcntl is not None:
        try:
            if fcntl.fcntl(fp.fileno(), fcntl.F_GETFL) & os.O_APPEND:
                return None
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            pass  # no descriptor of its own: its mode decides
    return _position_if_seekable(fp)


class _Reader(io.RawIOBase):
    """The restored content of the archive in fp, for an io.BufferedReader."""

    def __init__(self, fp, workers):
        self._fp = fp
        self._workers = workers
        self._start = _position_if_seekable(fp)
        self._index = None
        self._restart()

    def _restart(self):
        self._decompressor = Decompressor(workers=self._workers)
        self._pos = 0
        self._eof = False
        self._head = b""  # restored bytes that come before the decompressor's

    def readable(self):
        return True

    def seekable(self):
        # Forward always (by reading); anywhere through the record index
        # when fp can seek.
        return True

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as out:
            if len(out) == 0:
                return 0
            if self._head:
                n = min(len(out), len(self._head))
                out[:n] = self._head[:n]
                self._head = self._head[n:]
                self._pos += n
                return n
            while True:
                n = self._decompressor.readinto(out)
                if n or self._eof:
                    self._pos += n
                    return n
                piece = self._fp.read(READ_CHUNK)
                if piece:
                    self._decompressor.feed(piece)
                else:
                    self._decompressor.end_input()
                    self._eof = True

    def _archive_index(self):
        """The record index of the archive (built by the library once, from
        the record lengths), or None when fp cannot seek."""
        if self._index is None and self._start is not None:
            at = self._fp.tell()  # as in _read_at
            size = self._fp.seek(0, io.SEEK_END) - self._start
            self._archive_size = size

            self._index = ArchiveIndex(self._read_at, size)
            self._records = self._index.records()
            self._fp.seek(at)
        return self._index

    def _read_at(self, offset, n):
        # The decompressor may not have taken the whole archive yet: it goes
        # on from where it was.
        at = self._fp.tell()
        self._fp.seek(self._start + offset)
        pieces = []
        while n > 0:
            piece = self._fp.read(n)
            if not piece:
                break
            pieces.append(piece)
            n -= len(piece)
        self._fp.seek(at)
        return b"".join(pieces)

    def _jump(self, offset):
        """Goes to content offset offset: decodes the one record that holds
        it, and the decompressor goes on from the record after it."""
        index = self._archive_index()
        record, start, body = index.locate(offset)
        self._restart()
        # From a record's length on: the member it is in goes unchecked.
        self._decompressor.skip_header()
        if record == len(self._records):
            self._fp.seek(self._start + self._archive_size)
            self._pos = start
            return
        size = self._records[record][1]
        block = decode_block(self._read_at(body, size))
        self._head = memoryview(block)[offset - start :]
        self._pos = offset
        self._fp.seek(self._start + body + size)

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            index = self._archive_index()
            if index is None:
                raise io.UnsupportedOperation("a kardo archive whose file cannot seek cannot seek from its end")
            offset += index.content_size()
        elif whence != io.SEEK_SET:
            raise ValueError(f"invalid whence ({whence})")
        if offset < 0:
            raise ValueError(f"negative seek position {offset}")
        if offset == 0 and self._pos != 0:
            # From the start, with the content check.
            if self._start is None:
                raise io.UnsupportedOperation("cannot seek back: the archive's file cannot seek")
            self._fp.seek(self._start)
            self._restart()
        elif offset < self._pos or offset - self._pos >= BLOCK_SIZE:
            if self._start is None:
                if offset < self._pos:
                    raise io.UnsupportedOperation("cannot seek back: the archive's file cannot seek")
            else:
                self._jump(offset)
        scratch = bytearray(min(offset - self._pos, READ_CHUNK))
        while self._pos < offset:
            with memoryview(scratch) as view:
                if not self.readinto(view[: offset - self._pos]):
                    break
        return self._pos

    def tell(self):
        return self._pos


class KardoFile(io.BufferedIOBase):
    """A .krd archive as a binary file, like gzip.GzipFile.

    KardoFile(file, mode="rb", *, workers=0, level=b"0", compresslevel=None): file is a path
    (str, bytes, os.PathLike), opened and closed here, or any binary file
    object, which is left open. mode is "r"/"rb" (reading), "w"/"wb" or
    "x"/"xb" (writing). workers: blocks coded at once (0: as many as the
    CPUs, at most 8, or 4 when reading).
    level: as for compress(), an int from 1 (fastest) to
    9 (smallest) or the byte stored in the header; compresslevel, gzip's
    name, the int (it wins over level).

    Reading restores as the archive is read. When the file can seek, seek
    goes anywhere (SEEK_END too) by decoding one block: the library's index
    of the record lengths gives the record that holds the offset. Without
    that, seek goes forward by reading. The content check is verified when
    the end is read after reading from the start (seek(0) starts again
    with it); after a seek elsewhere, the member (of an appended archive)
    it landed in goes unchecked, those after it are checked. A damaged or
    cut archive raises KardoError where it is found, after the content
    before it.

    Writing hands out 32 MiB blocks as they fill (flush cannot code a partial
    block). close() writes the last records and, when the file can seek, the
    final header carrying the content check over the first one, which gives
    exactly the archive `kardo -c` writes; a file that cannot seek (a pipe, a
    socket) or was opened for appending keeps the header without the check,
    which every reader accepts. Until close() a file that can seek holds
    zeros where the header goes: a writer killed half way leaves no archive.

    A with block left by an exception does not finish the archive, so that
    what the program wrote before it failed never passes for the whole of
    it: a file that can seek is left with zeros over its header (readers
    say it is not an archive, as of a failed `kardo -c`); one that cannot
    gets one byte more, a record length cut short (readers say the archive
    is truncated). close() called without an exception finishes it.
    """

    def __init__(self, file, mode="rb", *, workers=0, level=b"0", compresslevel=None):
        if compresslevel is not None:
            level = compresslevel
        if mode not in _BINARY_MODES:
            raise ValueError(f"invalid mode: {mode!r}")
        self._mode = _BINARY_MODES[mode]
        self._fp = None
        self._own = False
        if isinstance(file, (str, bytes, os.PathLike)):
            fp = builtins.open(file, self._mode + "b")
            self._own = True
            self.name = os.fsdecode(file)
        elif hasattr(file, "read" if self._mode == "r" else "write"):
            fp = file
            name = getattr(file, "name", "")
            self.name = name if isinstance(name, str) else ""
        else:
            raise TypeError("file must be a path or a binary file object")
        try:
            if self._mode == "r":
                self._buffer = io.BufferedReader(_Reader(fp, workers), buffer_size=128 * 1024)
            else:
                self._compressor = Compressor(workers=workers, level=level)
                self._header_at = _header_place(fp)
                # Where close() writes the header, zeros go first: until
                # then the file is no archive, so a writer killed half way
                # never leaves one that passes for whole.
                self._blank = _HEADER_SIZE if self._header_at is not None else 0
                self._written = 0
        except BaseException:
            if self._own:
                fp.close()
            raise
        self._fp = fp

    @property
    def mode(self):
        return "rb" if self._mode == "r" else "wb"

    @property
    def closed(self):
        return self._fp is None

    def _check_open(self):
        if self._fp is None:
            raise ValueError("I/O operation on closed file.")

    def _check_reading(self):
        self._check_open()
        if self._mode != "r":
            raise io.UnsupportedOperation("the archive was opened for writing")

    def readable(self):
        self._check_open()
        return self._mode == "r"

    def writable(self):
        self._check_open()
        return self._mode != "r"

    def seekable(self):
        self._check_open()
        return self._mode == "r"

    def fileno(self):
        self._check_open()
        return self._fp.fileno()

    def read(self, size=-1):
        self._check_reading()
        return self._buffer.read(size)

    def read1(self, size=-1):
        self._check_reading()
        return self._buffer.read1(size)

    def readinto(self, b):
        self._check_reading()
        return self._buffer.readinto(b)

    def readinto1(self, b):
        self._check_reading()
        return self._buffer.readinto1(b)

    def peek(self, size=0):
        self._check_reading()
        return self._buffer.peek(size)

    def readline(self, size=-1):
        self._check_reading()
        return self._buffer.readline(size)

    def seek(self, offset, whence=io.SEEK_SET):
        self._check_reading()
        return self._buffer.seek(offset, whence)

    def tell(self):
        self._check_open()
        return self._buffer.tell() if self._mode == "r" else self._written

    def write(self, data):
        self._check_open()
        if self._mode == "r":
            raise io.UnsupportedOperation("the archive was opened for reading")
        with memoryview(data) as view:
            size = view.nbytes
        out = self._compressor.compress(data)
        if out:
            self._send(out)
        self._written += size
        return size

    def _send(self, out):
        """Writes out, the first header's bytes as zeros (see _blank)."""
        if self._blank:
            n = min(self._blank, len(out))
            self._fp.write(bytes(n))
            self._blank -= n
            out = memoryview(out)[n:]
        if len(out):
            self._fp.write(out)

    def flush(self):
        self._check_open()
        if self._mode != "r":
            self._fp.flush()

    def close(self):
        fp = self._fp
        if fp is None:
            return
        try:
            if self._mode == "r":
                self._buffer.close()
            else:
                tail, header = self._compressor.finish()
                if tail:
                    self._send(tail)
                if self._header_at is not None:
                    end = fp.tell()
                    fp.seek(self._header_at)
                    fp.write(header)
                    fp.seek(end)
                fp.flush()
        finally:
            self._release(fp)

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and self._fp is not None and self._mode != "r":
            self._abandon()
        else:
            self.close()

    def _abandon(self):
        """Closes without finishing: the archive is left unreadable as whole."""
        fp = self._fp
        try:
            if self._header_at is not None:
                if fp.tell() > self._header_at:
                    fp.seek(self._header_at)
                    fp.write(bytes(16))
            else:
                fp.write(b"\0")
            fp.flush()
        except (OSError, ValueError):
            # The exception that left the block is the one to see.
            pass
        finally:
            self._release(fp)

    def _release(self, fp):
        """Drops what the file held, closing fp when it opened it."""
        self._fp = None
        self._buffer = None
        self._compressor = None
        if self._own:
            fp.close()

    def __repr__(self):
        return f"<kardo.KardoFile name={self.name!r} mode={self.mode!r}>"


class _TextFile(io.TextIOWrapper):
    """Text over a KardoFile; a with block left by an exception leaves the
    archive unfinished, as KardoFile's own does."""

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self.buffer.__exit__(exc_type, exc, tb)
        self.close()


def open(file, mode="rb", *, workers=0, level=b"0", compresslevel=None, encoding=None, errors=None, newline=None):
    """Opens a .krd archive as a file, like gzip.open.

    mode: "rb", "wb", "xb" (also without "b") for a KardoFile; "rt", "wt",
    "xt" for text through io.TextIOWrapper with encoding, errors and newline.
    file is a path or any binary file object. workers, level and
    compresslevel as for KardoFile.
    """
    if mode in _TEXT_MODES:
        binary = KardoFile(file, _TEXT_MODES[mode], workers=workers, level=level, compresslevel=compresslevel)
        try:
            return _TextFile(binary, io.text_encoding(encoding), errors, newline)
        except BaseException:
            binary.close()
            raise
    if encoding is not None or errors is not None or newline is not None:
        raise ValueError("encoding, errors and newline are for text modes only")
    return KardoFile(file, mode, workers=workers, level=level, compresslevel=compresslevel)
