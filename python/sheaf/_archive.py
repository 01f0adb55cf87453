"""The parts of sheaf.Archive written in Python, over the calls that the compiled part makes."""

import io
import operator

from .sheaf import Archive, Error


class MemberFile(io.RawIOBase):
    """One member of an archive as a binary file: readable and seekable."""

    def __init__(self, archive, index, size):
        self._archive, self._index, self._size, self._pos = archive, index, size, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, b):
        n = self._archive._readinto(self._index, self._pos, b)
        self._pos += n
        return n

    def seek(self, offset, whence=0):
        offset = operator.index(offset)
        if whence == 0:
            base = 0
        elif whence == 1:
            base = self._pos
        elif whence == 2:
            base = self._size
        else:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        if base + offset < 0:
            raise ValueError("negative seek position %d" % (base + offset))
        if base + offset >= 1 << 64:
            raise OverflowError("seek position past 2**64")
        self._pos = base + offset
        return self._pos

    def tell(self):
        return self._pos


# Archive.open: a binary file object over one member, readable and seekable, reading into the
# caller's buffer with no copy of its own.
def _open(self, member, mode="r"):
    """The member (a name or a Member) as a binary file object, readable and seekable."""
    if mode != "r":
        raise ValueError('open() requires mode "r"')
    index = self._index(member)
    return io.BufferedReader(MemberFile(self, index, self._present(index)))


def _shown(name):
    # A name read from an archive may hold a control byte (an ESC clears the screen) or a byte
    # that the file system's encoding cannot decode, which a strict terminal cannot print.
    return "".join("?" if c < " " or c == "\x7f" or "\udc80" <= c <= "\udcff" else c
                   for c in name)


def _printdir(self, file=None):
    """Prints a table of the members, name and size, to sys.stdout or file; a control byte
    or one that does not decode is shown as '?', as the tools show them."""
    print("%-46s %12s" % ("File Name", "Size"), file=file)
    for m in self.infolist():
        print("%-46s %12d" % (_shown(m.name), m.size), file=file)


def _testzip(self):
    """The name of the first member that cannot be read whole, or None."""
    for m in self.infolist():
        if m.present < m.size:
            return m.name
        try:
            with self.open(m) as f:
                while f.read(1 << 20):
                    pass
        except (Error, OSError):
            return m.name
    return None


def is_group_file(filename):
    """Whether the file (a path or a binary file object) opens as a group file."""
    try:
        Archive(filename).close()
    except (Error, OSError):
        return False
    return True


Archive.open = _open
Archive.printdir = _printdir
Archive.testzip = _testzip
