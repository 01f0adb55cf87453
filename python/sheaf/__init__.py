"""Read, extract, check and change group files, in the shape of zipfile."""

# The compiled part is the module sheaf.sheaf beside this file, and the calls written in Python
# are in sheaf._archive and sheaf._changes; the package gives their names, so that the package
# folder can hold the type hints and py.typed that a type checker reads. Importing it registers
# the shutil formats "sheaf" (sheaf._shutil); sheaf.filesystem, fsspec's "sheaf" protocol, is
# loaded by fsspec alone.
from .sheaf import *  # noqa: F401,F403
from .sheaf import __version__  # noqa: F401
from ._archive import MemberFile, is_group_file  # noqa: F401
from ._changes import create, open  # noqa: F401
from . import sheaf as _compiled, _archive, _changes, _shutil

_shutil.register()

# Shown as the package's own, as they were when the compiled part was the whole module.
_parts = (_compiled.__name__, _archive.__name__, _changes.__name__)
for _value in list(globals().values()):
    if isinstance(_value, type) and _value.__module__ in _parts:
        _value.__module__ = __name__
del _value, _parts, _compiled
