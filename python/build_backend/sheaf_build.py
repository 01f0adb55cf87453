"""The build backend of pip install . and pip wheel . (PEP 517): it builds the module with the
project's own CMake, installs CMake's python component into a scratch prefix and writes the
wheel from what that install holds, with its metadata. It needs nothing but the standard
library, so that pip fetches nothing to run it.

The build folder is build/wheel-SOABI at the top of the source, kept from one build to the next
(the module of an interpreter is the same for each of its venvs), or a scratch folder where the
source cannot be written."""

import base64
import contextlib
import fcntl
import glob
import hashlib
import io
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

import tomllib

_SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_SOABI = sysconfig.get_config_var("SOABI") or "abi3"


def _project():
    with open(os.path.join(_SOURCE, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _interpreter():
    # The interpreter the venv was made from: its headers and its ABI are the venv's, and its
    # path is the same for every venv of it, so that one build folder serves them all.
    base = getattr(sys, "_base_executable", None) or sys.executable
    return os.path.realpath(base)


@contextlib.contextmanager
def _build_folder():
    folder = os.path.join(_SOURCE, "build", "wheel-" + _SOABI)
    try:
        os.makedirs(folder, exist_ok=True)
        lock = open(os.path.join(folder, ".lock"), "w")
    except OSError:
        with tempfile.TemporaryDirectory(prefix="sheaf-wheel-") as scratch:
            yield scratch
        return
    with lock:
        # Two pip runs at once build one after the other, not over one another.
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield folder


def _run(*command):
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except FileNotFoundError:
        raise RuntimeError("no %s here: on Debian, bash scripts/setup.sh --python installs what "
                           "the build needs" % command[0]) from None
    # pip shows a backend's output only when it fails, or with -v.
    sys.stderr.write(result.stdout.decode(errors="replace"))
    if result.returncode != 0:
        raise RuntimeError("%s failed (status %d)" % (" ".join(command), result.returncode))


def _configure(folder):
    # A build folder made for this source in another place (the source moved or copied with
    # it) is refused by CMake: its cache is dropped, and the folder configured anew.
    try:
        with open(os.path.join(folder, "CMakeCache.txt"), encoding="utf-8") as f:
            home = [line.rstrip("\n").partition("=")[2] for line in f
                    if line.startswith("CMAKE_HOME_DIRECTORY:")]
    except FileNotFoundError:
        home = []
    if home and os.path.realpath(home[0]) != os.path.realpath(_SOURCE):
        os.remove(os.path.join(folder, "CMakeCache.txt"))
        shutil.rmtree(os.path.join(folder, "CMakeFiles"), ignore_errors=True)
    _run("cmake", "-S", _SOURCE, "-B", folder, "-DCMAKE_BUILD_TYPE=Release",
         "-DBUILD_TESTING=OFF", "-DSHEAF_PYTHON=ON", "-DPython3_EXECUTABLE=" + _interpreter())
    cache = {}
    with open(os.path.join(folder, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            cache[key.split(":")[0]] = value
    if not os.path.isdir(os.path.join(folder, "python", "sheaf")):
        raise RuntimeError("CMake found no Python headers or no pybind11 for %s: on Debian, "
                           "bash scripts/setup.sh --python installs them" % _interpreter())
    return cache["CMAKE_PROJECT_VERSION"]


def _metadata(version):
    project = _project()
    with open(os.path.join(_SOURCE, project.get("readme", "README.md")), encoding="utf-8") as f:
        readme = f.read()
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: %s\n"
            "License-File: LICENSE\nDescription-Content-Type: text/markdown\n\n%s"
            % (project["name"], version, project["description"],
               project["requires-python"], readme))


def _tag():
    interpreter = "cp%d%d" % sys.version_info[:2]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (interpreter, interpreter, platform)


def _dist_info(version):
    """The files of the .dist-info folder but RECORD, as (name, bytes)."""
    with open(os.path.join(_SOURCE, "LICENSE"), "rb") as f:
        license_text = f.read()
    with open(os.path.join(_SOURCE, "python", "entry_points.txt"), "rb") as f:
        entry_points = f.read()
    wheel = ("Wheel-Version: 1.0\nGenerator: sheaf_build\nRoot-Is-Purelib: false\nTag: %s\n"
             % _tag())
    return [("METADATA", _metadata(version).encode()), ("WHEEL", wheel.encode()),
            ("entry_points.txt", entry_points), ("LICENSE", license_text)]


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (name, digest, len(data))


def _add(wheel, name, data, executable=False):
    # The same bytes give the same wheel: a fixed time, and the modes alone.
    info = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
    info.external_attr = (0o100755 if executable else 0o100644) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    wheel.writestr(info, data)


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    with _build_folder() as folder:
        version = _configure(folder)
    name = "sheaf-%s.dist-info" % version
    os.makedirs(os.path.join(metadata_directory, name), exist_ok=True)
    for file, data in _dist_info(version):
        with open(os.path.join(metadata_directory, name, file), "wb") as f:
            f.write(data)
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with _build_folder() as folder:
        version = _configure(folder)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 8))
        # The python component holds the Debian package's changelog too, which the install
        # wants built.
        _run("cmake", "--build", folder, "--target", "sheafpython", "debian_changelog", "-j",
             jobs)
        with tempfile.TemporaryDirectory(prefix="sheaf-wheel-") as prefix:
            _run("cmake", "--install", folder, "--component", "python", "--prefix", prefix,
                 "--strip")
            package = glob.glob(os.path.join(prefix, "lib", "python*", "*-packages", "sheaf"))[0]
            files = []
            for file in sorted(os.listdir(package)):
                with open(os.path.join(package, file), "rb") as f:
                    files.append(("sheaf/" + file, f.read()))
    dist_info = "sheaf-%s.dist-info" % version
    files += [(dist_info + "/" + file, data) for file, data in _dist_info(version)]
    name = "sheaf-%s-%s.whl" % (version, _tag())
    path = os.path.join(wheel_directory, name)
    record = ""
    with zipfile.ZipFile(path + ".part", "w") as wheel:
        for file, data in files:
            _add(wheel, file, data, executable=file.endswith(".so"))
            record += _record_line(file, data)
        record += dist_info + "/RECORD,,\n"
        _add(wheel, dist_info + "/RECORD", record.encode())
    os.replace(path + ".part", path)
    return name


def get_requires_for_build_sdist(config_settings=None):
    return []


def _source_files():
    # What git keeps, in a clone; everything but the builds elsewhere (an unpacked sdist).
    if os.path.exists(os.path.join(_SOURCE, ".git")):  # a folder, or a file in a worktree
        listed = subprocess.run(["git", "-C", _SOURCE, "ls-files", "-z"], check=True,
                                stdout=subprocess.PIPE).stdout
        return sorted(n for n in listed.decode().split("\0") if n)
    files = []
    for top, folders, names in os.walk(_SOURCE):
        folders[:] = [f for f in folders if f != "__pycache__" and
                      not (top == _SOURCE and (f.startswith("build") or f == ".git"))]
        files += [os.path.relpath(os.path.join(top, n), _SOURCE) for n in names]
    return sorted(f for f in files if f != "PKG-INFO")


def build_sdist(sdist_directory, config_settings=None):
    """The source as a .tar.gz whose build is the same as the clone's."""
    with _build_folder() as folder:
        version = _configure(folder)
    top = "sheaf-%s" % version
    name = top + ".tar.gz"
    path = os.path.join(sdist_directory, name)

    def fixed(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        info.mtime = 0
        return info

    with tarfile.open(path + ".part", "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for file in _source_files():
            sdist.add(os.path.join(_SOURCE, file), top + "/" + file, recursive=False,
                      filter=fixed)
        metadata = _metadata(version).encode()
        info = fixed(tarfile.TarInfo(top + "/PKG-INFO"))
        info.size = len(metadata)
        info.mode = 0o644
        sdist.addfile(info, io.BytesIO(metadata))
    os.replace(path + ".part", path)
    return name
