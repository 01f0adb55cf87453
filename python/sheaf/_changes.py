"""The ways to make and change archives written in Python, over the compiled part's edit():
create() with its arguments checked, open() with zipfile's modes, Editor.add with an arcname,
and zipfile's write/writestr names."""

import os
import shutil
import stat
import tempfile
import weakref

from .sheaf import Editor, Error, NameRefused, edit
from .sheaf import create as _compiled_create
from .sheaf import open as _compiled_open
from ._archive import is_group_file


def _one_path(value, what):
    # A str or bytes is itself iterable, one character a file: refused where a list is wanted.
    if isinstance(value, (str, bytes, bytearray, os.PathLike)):
        raise TypeError("%s must be a list of paths, not one path (%r): write [%r]"
                        % (what, value, value))


def create(path, files, *, exclusive=False, replace=False):
    """Packs the files (at least one; a folder adds the files directly inside it) into a new
    archive at path, written aside and named in one step. Ctrl-C stops it, leaving no archive
    or the old one.

    What an archive already at path does:
    - by default, and with exclusive=True: FileExistsError, at the start or at the commit if
      one came meanwhile (the one there is kept);
    - replace=True: the new archive is put in its place, in one step.
    exclusive=True only says the default out loud; given with replace=True the two conflict
    (ValueError)."""
    if exclusive and replace:
        raise ValueError("exclusive=True and replace=True conflict: exclusive keeps an archive "
                         "already there, replace puts the new one in its place")
    _one_path(files, "files")
    _compiled_create(path, files, exclusive=exclusive, replace=replace)


def _replaceable(path):
    """Whether the file at path may be replaced by a new archive: nothing there, an empty
    file, or a group file. Anything else is refused, so that a text file named by mistake as
    the archive is not turned into one."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return True
    return stat.S_ISREG(st.st_mode) and (st.st_size == 0 or is_group_file(path))


def _refuse_other_file(path):
    if os.path.isdir(path):
        raise IsADirectoryError(21, "a folder, not an archive", os.fsdecode(path))
    if not _replaceable(path):
        raise FileExistsError(
            17, "not a group file, so not replaced by a new archive (remove it first)",
            os.fsdecode(path))


def open(path, mode="r"):
    """The archive at path (or a binary file object, for "r") in zipfile's modes:
    - "r": an Archive, to read (as sheaf.open(path) alone);
    - "w": an Editor of a new archive, put in place of the one there at commit(); a file
      that is not a group file (and not empty) is refused with FileExistsError;
    - "a": an Editor of the archive there (which must check without errors), or of a new one
      where there is none;
    "x" (and any other mode) raises ValueError: sheaf.create(path, files) makes an archive
    only where none is."""
    if mode == "r":
        return _compiled_open(path)
    if mode not in ("w", "a"):
        raise ValueError("mode must be 'r', 'w' or 'a', not %r%s" % (
            mode, " (sheaf.create(path, files) creates only where no archive is)"
            if mode == "x" else ""))
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError("mode %r needs a path, not a file object" % (mode,))
    if mode == "w":
        _refuse_other_file(path)
        return edit(path, create=True)
    try:
        return edit(path)
    except FileNotFoundError:
        return edit(path, create=True)


# The links that Editor.add(path, arcname=...) adds under their arcname, one private folder
# per change, removed with the editor (or at exit). Commit and discard stay the compiled
# part's own: a step of Python after a commit would let a Ctrl-C that comes once the new
# archive is in place raise as if it had stopped the commit.
_link_folders = weakref.WeakKeyDictionary()
# Each editor's links and the paths they stand for, to name the files given in the library's
# errors: a name added twice is refused naming the earlier add's link.
_linked_paths = weakref.WeakKeyDictionary()

_add_file = Editor.add


def _add(self, path, arcname=None):
    """Adds the file at path under its last component, or under arcname when given (as
    ZipFile.write(filename, arcname) does); a folder, with no arcname, adds the files directly
    inside it. The file is read at commit(); the name follows the same rules as any other."""
    if arcname is None:
        return _add_file(self, path)
    arcname = os.fsdecode(arcname)
    if os.path.isdir(path):
        raise IsADirectoryError(21, "a folder holds several members: arcname names one",
                                os.fsdecode(path))
    # The library names a file after its path's last component: a link of that name, in a
    # folder of this change's own, to the file, whose bytes the commit reads through it. A name
    # that cannot be a file name here is handed to the library as bytes to refuse with its
    # reason.
    if arcname in ("", ".", "..") or os.sep in arcname or "\0" in arcname or (
            os.altsep and os.altsep in arcname):
        _refusal(arcname)
    folder = _link_folders.get(self)
    if folder is None:
        folder = tempfile.mkdtemp(prefix="sheaf-names-")
        _link_folders[self] = folder
        weakref.finalize(self, shutil.rmtree, folder, True)
    link_folder = tempfile.mkdtemp(dir=folder)
    link = os.path.join(link_folder, arcname)
    os.symlink(os.path.abspath(path), link)
    linked = _linked_paths.setdefault(self, {})
    linked[link] = os.fsdecode(path)
    try:
        _add_file(self, link)
    except OSError as e:
        if e.filename is not None and os.fsdecode(e.filename) == link:
            e.filename = os.fsdecode(path)
        raise
    except Error as e:
        # The message names the files by the paths given, not by their links.
        text = shown = str(e)
        for each, given in linked.items():
            shown = shown.replace(repr(each), repr(given))
        if shown != text:
            raise type(e)(shown) from None
        raise


def _refusal(arcname):
    # The library's refusal of the name, from a change of an archive that is never written.
    with tempfile.TemporaryDirectory(prefix="sheaf-name-") as d:
        e = edit(os.path.join(d, "x.grp"), create=True)
        try:
            e.add_bytes(arcname, b"")
        finally:
            e.discard()
    raise NameRefused("member name %r refused: not a name a file can be given here" % (arcname,))


def _writestr(self, name, data):
    """add_bytes, under zipfile's name."""
    return self.add_bytes(name, data)


Editor.add = _add
Editor.write = _add
Editor.writestr = _writestr

