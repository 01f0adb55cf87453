#!/usr/bin/env bash
# pip install . and pip wheel . offline, as a user of Debian 12 runs them: a venv, the install
# with no index and no build isolation, import sheaf and the README's Python example; then the
# wheel, what it holds and carries, installed into another venv and imported, and fsspec's
# entry point in its metadata; then the source distribution. The machine's PIP_* settings are left out, as a user has none.
# Exits 77 (skipped) where the interpreter has no venv with pip (python3-venv).
# Usage: pip_install.sh PYTHON SOURCE
set -euo pipefail
python=$1
source=$(realpath "$2")
if ! "$python" -c 'import ensurepip, venv' 2>/dev/null; then
  echo "skipped: $python has no ensurepip (Debian: python3-venv, scripts/setup.sh --python)"
  exit 77
fi
for v in $(env | sed -n 's/^\(PIP_[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
export PIP_DISABLE_PIP_VERSION_CHECK=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

"$python" -m venv v
v/bin/pip install -q --no-build-isolation --no-index "$source" || fail "pip install ."
version=$(sed -n 's/^project(sheaf VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
[ "$(v/bin/python -c 'import sheaf; print(sheaf.__version__)')" = "$version" ] ||
  fail "import sheaf in the venv"
# The README's example, from a folder holding a copy of examples/ as the README's top does.
mkdir top && cp -r "$source/examples" top/
awk '/^<!-- run: python top -->$/ { on = 1; next } /^<!-- \/python -->$/ { on = 0 }
     on { print substr($0, 5) }' "$source/README.md" >top/example.py
(cd top && ../v/bin/python example.py) >example.out || fail "the README's example in the venv"
printf 'lisezmoi.txt 51\nnotes.txt 35\nvide.dat 0\nimage.bin 16\n' | cmp - example.out ||
  fail "the README's example printed $(cat example.out)"
v/bin/python -m sheaf -l top/jeu.grp >/dev/null || fail "python -m sheaf in the venv"

v/bin/pip wheel -q --no-build-isolation --no-index -w dist "$source" || fail "pip wheel ."
wheel=$(echo dist/sheaf-"$version"-*.whl)
[ -f "$wheel" ] || fail "no wheel of version $version: $(ls dist)"
"$python" - "$wheel" "$version" <<'EOF' || fail "what the wheel holds"
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
info = "sheaf-%s.dist-info/" % sys.argv[2]
wanted = {"sheaf/__init__.py", "sheaf/__init__.pyi", "sheaf/py.typed", "sheaf/__main__.py",
          "sheaf/filesystem.py", info + "METADATA", info + "WHEEL", info + "RECORD",
          info + "entry_points.txt"}
modules = [n for n in names if n.startswith("sheaf/sheaf.") and n.endswith(".so")]
assert wanted <= names and len(modules) == 1, sorted(names)
EOF
"$python" -m venv w
w/bin/pip install -q --no-index "$wheel" || fail "installing the wheel into another venv"
(cd top && ../w/bin/python -c '
import importlib.metadata as m, sheaf, shutil
assert m.version("sheaf") == sheaf.__version__
assert [e.value for e in m.entry_points(group="fsspec.specs")] == ["sheaf.filesystem:GroupFileSystem"]
assert sheaf.open("examples/example.grp").read("notes.txt").startswith(b"une ligne")
') || fail "the wheel's module in another venv"
# The source distribution, as python3 -m build makes it, installed into a third venv: its build
# is the clone's.
sdist=$(cd "$source/python/build_backend" && "$python" -c '
import sys, sheaf_build
print(sheaf_build.build_sdist(sys.argv[1]))' "$work/dist") || fail "build_sdist"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  diff <({ git -C "$source" ls-files | sed "s|^|sheaf-$version/|"; echo "sheaf-$version/PKG-INFO"; } | sort) \
    <(tar tzf "dist/$sdist" | sort) >/dev/null || fail "the sdist holds other files than git keeps"
fi
"$python" -m venv s
s/bin/pip install -q --no-build-isolation --no-index "dist/$sdist" || fail "pip install $sdist"
[ "$(s/bin/python -c 'import sheaf; print(sheaf.__version__)')" = "$version" ] ||
  fail "import sheaf from the sdist's build"
# The source moved (or copied) elsewhere with the build folder of its wheels: configured anew
# there, rather than refused by CMake as another source's build.
mkdir moved && tar xzf "dist/$sdist" -C moved
mkdir "moved/sheaf-$version/build" && cp -r "$source/build/wheel-"* "moved/sheaf-$version/build/"
s/bin/pip install -q --no-build-isolation --no-index --force-reinstall "moved/sheaf-$version" ||
  fail "pip install of a moved source with its build folder"
echo "pip install ., pip wheel . and the sdist work offline: $wheel, $sdist"
