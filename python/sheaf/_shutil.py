"""shutil's unpack and archive formats "sheaf" (.grp), over the module's extraction and
creation: unpack_archive extracts as Archive.extractall does, beneath the folder given and
never outside it; make_archive packs what sheaf.create packs and refuses what it refuses."""

import shutil

from .sheaf import open as _open_archive
from ._changes import _refuse_other_file, create


def _unpack(filename, extract_dir, filter=None):
    # filter (shutil's, for tar): the extraction applies its own rules whatever is asked.
    with _open_archive(filename) as a:
        a.extractall(extract_dir)


def _make(base_name, base_dir, verbose=0, dry_run=0, owner=None, group=None, logger=None):
    # shutil has made root_dir the current folder; base_dir is a folder (its files, directly
    # inside it) or a file, relative to it.
    archive = base_name + ".grp"
    if logger is not None:
        logger.info("packing %s into %s", base_dir, archive)
    if not dry_run:
        _refuse_other_file(archive)
        create(archive, [base_dir], replace=True)
    return archive


def register():
    """Registers the formats, once however often the package is loaded."""
    if "sheaf" not in [f[0] for f in shutil.get_unpack_formats()]:
        shutil.register_unpack_format("sheaf", [".grp"], _unpack, description="group file")
    if "sheaf" not in [f[0] for f in shutil.get_archive_formats()]:
        shutil.register_archive_format("sheaf", _make, description="group file")
