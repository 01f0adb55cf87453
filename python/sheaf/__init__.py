"""Read, extract, check and change group files, in the shape of zipfile."""

# The compiled part is the module sheaf.sheaf beside this file; the package gives its names,
# so that the package folder can hold the type hints and py.typed that a type checker reads.
from .sheaf import *  # noqa: F401,F403
from .sheaf import __version__  # noqa: F401
from . import sheaf as _compiled

# Shown as the package's own, as they were when the compiled part was the whole module.
for _value in list(globals().values()):
    if isinstance(_value, type) and _value.__module__ == _compiled.__name__:
        _value.__module__ = __name__
del _value, _compiled
