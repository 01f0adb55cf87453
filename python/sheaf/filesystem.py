"""An fsspec file system over a group file, read-only: protocol "sheaf", found by fsspec
through the package's entry points, so that fsspec.open("sheaf://MEMBER::archive.grp") and
fsspec.filesystem("sheaf", fo="archive.grp") open its members as zip:// opens a zip's.

ls and info come from the archive's directory; open gives a member as a binary file read at
any position, a read at a time (no member is read whole to open it); cat reads one whole.
A name holding "/" shows as a file in folders, as sheafmount shows it; of two members of one
name the first is the one seen, as Archive.getinfo gives it; a name with a ".." component
is not shown."""

import errno

import fsspec
from fsspec.archive import AbstractArchiveFileSystem
from fsspec.implementations.local import LocalFileSystem

from . import sheaf as _compiled


class GroupFileSystem(AbstractArchiveFileSystem):
    """The members of one group file: fo is its path or URL (through target_protocol and
    target_options for one that is not local) or a binary file object."""

    root_marker = ""
    protocol = "sheaf"
    cachable = False

    def __init__(self, fo="", mode="r", target_protocol=None, target_options=None, **kwargs):
        super().__init__(self, **kwargs)
        if mode not in ("r", "rb"):
            raise ValueError("the sheaf file system is read-only: mode must be 'r'")
        self.of = None
        if isinstance(fo, str) and target_protocol in (None, "file", "local") and (
                "://" not in fo or fo.startswith("file://")):
            # A local archive is read through its own descriptor.
            self.fo = LocalFileSystem._strip_protocol(fo)
        elif isinstance(fo, str):
            self.of = fsspec.open(fo, mode="rb", protocol=target_protocol,
                                  **(target_options or {}))
            self.fo = self.of.__enter__()
        else:
            self.fo = fo
        self.archive = _compiled.open(self.fo)
        self.dir_cache = None

    @classmethod
    def _strip_protocol(cls, path):
        # Paths are relative to the archive's top.
        return super()._strip_protocol(path).lstrip("/")

    def close(self):
        """Closes the archive (and the file opened for a URL): the members opened from it
        can no longer be read. Left open, it is released with the last of them, not with the
        file system object (fsspec.open drops it while its file is read)."""
        if getattr(self, "archive", None) is not None:
            self.archive.close()
            self.archive = None
        if getattr(self, "of", None) is not None:
            self.of.__exit__(None, None, None)
            self.of = None

    def _get_dirs(self):
        if self.dir_cache is not None:
            return
        # Paths are relative to the top, as _strip_protocol makes them: a name's leading "/"
        # is dropped, and a name left empty cannot be reached. A name with a ".." component is
        # left out: fsspec's get() and copies join paths to a local folder as they are, so
        # "a/../../x" would be written beside that folder rather than in it.
        self._members = self.archive.infolist()
        paths = [m.name.lstrip("/") for m in self._members]
        paths = ["" if ".." in p.split("/") else p for p in paths]
        self.dir_cache = {
            folder + "/": {"name": folder + "/", "size": 0, "type": "directory"}
            for folder in self._all_dirnames([p for p in paths if p])
        }
        for m, path in zip(self._members, paths):
            if path and path not in self.dir_cache:
                self.dir_cache[path] = {
                    "name": path, "size": m.size, "type": "file", "present": m.present,
                    "offset": m.offset, "index": m.index,
                }

    def _open(self, path, mode="rb", block_size=None, autocommit=True, cache_options=None,
              **kwargs):
        if mode != "rb":
            raise OSError(errno.EROFS, "the sheaf file system is read-only", path)
        path = self._strip_protocol(path)
        if self.archive is None:
            raise ValueError("the archive is closed")
        info = self.info(path)
        if info["type"] != "file":
            raise IsADirectoryError(errno.EISDIR, "a folder, not a member", path)
        f = self.archive.open(self._members[info["index"]])
        # fsspec's cat_file counts a negative start from the file's size, as its own files
        # give it.
        f.size = info["present"]
        return f
