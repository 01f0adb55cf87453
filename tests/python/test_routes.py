"""The routes where Python users already are: python3 -m sheaf in the shape of python3 -m zipfile,
shutil's "sheaf" formats, the fsspec file system, and zipfile's other shapes (open's modes,
add's arcname, write and writestr)."""

import inspect
import os
import shutil
import subprocess
import sys

import pytest

import sheaf
from test_sheaf import ABC, archive_bytes, everything


@pytest.fixture
def archive(tmp_path):
    path = tmp_path / "a.grp"
    path.write_bytes(archive_bytes(ABC))
    return path


def cli(*args, cwd=None):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(sheaf.__file__)))
    done = subprocess.run([sys.executable, "-m", "sheaf", *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


# ---- python3 -m sheaf ----

def test_cli_lists_extracts_creates_and_tests(archive, tmp_path):
    assert cli("-l", archive) == (0, "%-46s %12s\n" % ("File Name", "Size") + "".join(
        "%-46s %12d\n" % (n.decode(), len(d)) for n, d in ABC), "")
    assert cli("-e", archive, tmp_path / "out") == (0, "", "")
    assert everything(tmp_path / "out") == {n.decode(): d for n, d in ABC}
    assert cli("-c", tmp_path / "new.grp", tmp_path / "out") == (0, "", "")
    assert sheaf.open(tmp_path / "new.grp").namelist() == sorted(n.decode() for n, _ in ABC)
    assert cli("-t", archive) == (0, "Done testing\n", "")
    # A group file is replaced, as zipfile -c replaces a zip.
    assert cli("-c", tmp_path / "new.grp", tmp_path / "out" / "a.txt") == (0, "", "")
    assert sheaf.open(tmp_path / "new.grp").namelist() == ["a.txt"]


@pytest.mark.parametrize(
    "args, status, stderr",
    [
        (["-l", "{p}/absent.grp"], 1,
         "python3 -m sheaf: error: [Errno 2] No such file or directory: '{p}/absent.grp'\n"),
        (["-l", "{p}/text.txt"], 1, "python3 -m sheaf: error: '{p}/text.txt': the file ends "
         "inside its count or its directory\n"),
        (["-c", "{p}/text.txt", "{p}/a.grp"], 1, "python3 -m sheaf: error: [Errno 17] not a "
         "group file, so not replaced by a new archive (remove it first): '{p}/text.txt'\n"),
        (["-c", "{p}/n.grp", "{p}/abcdefghijklm"], 1, "python3 -m sheaf: error: member name "
         "'abcdefghijklm' refused: plus de 12 octets\n"),
        (["-c", "{p}/n.grp", "{p}"], 1, "python3 -m sheaf: error: [Errno 21] the folder '{p}' "
         "holds a folder, which an archive cannot hold: '{p}/sub'\n"),
        (["-c", "{p}/sub", "{p}/a.grp"], 1, "python3 -m sheaf: error: [Errno 21] a folder, not "
         "an archive: '{p}/sub'\n"),
        (["-e", "{p}/esc.grp", "{p}/out"], 1, "python3 -m sheaf: error: members not written "
         "whole: ?[2J/../x: a name the format or a system refuses\n"),
        (["-e", "{p}/a.grp", "{p}/text.txt"], 1, "python3 -m sheaf: error: [Errno 17] File "
         "exists: '{p}/text.txt'\n"),
        (["-c", "{p}/n.grp"], 2, "usage"),
        (["-l"], 2, "usage"),
        ([], 2, "usage"),
        (["-l", "{p}/a.grp", "-t", "{p}/a.grp"], 2, "usage"),
    ],
    ids=["absent", "a-text-file", "text-file-kept", "name-refused", "folder-in-folder",
         "folder-as-archive", "control-byte-in-a-name", "a-file-as-the-folder", "no-file",
         "no-archive", "no-mode", "two-modes"],
)
def test_cli_says_the_modules_errors_with_zipfiles_statuses(archive, tmp_path, args, status,
                                                             stderr):
    (tmp_path / "text.txt").write_text("a text, not an archive\n" * 10)
    (tmp_path / "abcdefghijklm").write_bytes(b"")
    (tmp_path / "sub").mkdir()
    (tmp_path / "esc.grp").write_bytes(archive_bytes([(b"\x1b[2J/../x", b"x")]))
    got = cli(*[a.format(p=tmp_path) for a in args])
    assert got[:2] == (status, "")
    if stderr == "usage":
        assert got[2].startswith("usage: python3 -m sheaf")
    else:
        assert got[2] == stderr.format(p=tmp_path)
    assert (tmp_path / "text.txt").read_text() == "a text, not an archive\n" * 10
    assert not (tmp_path / "n.grp").exists()


def test_cli_test_names_a_cut_member_and_the_check_errors(tmp_path):
    path = tmp_path / "cut.grp"
    path.write_bytes(archive_bytes(ABC)[:-10])
    status, out, err = cli("-t", path)
    assert (status, err) == (1, "")
    assert out.endswith("The following enclosed file is corrupted: 'b.bin'\nDone testing\n")
    assert len(out.splitlines()) > 2  # the check's findings come first


# ---- shutil ----

def test_shutil_knows_the_formats():
    assert ("sheaf", [".grp"], "group file") in shutil.get_unpack_formats()
    assert ("sheaf", "group file") in shutil.get_archive_formats()


def test_unpack_archive_extracts_beneath_the_folder(archive, tmp_path):
    shutil.unpack_archive(archive, tmp_path / "d")
    assert everything(tmp_path / "d") == {n.decode(): d for n, d in ABC}
    # A name that would climb out of the folder is refused there by the extraction.
    hostile = tmp_path / "h.grp"
    hostile.write_bytes(archive_bytes([(b"..", b"x"), (b"ok", b"y")]))
    with pytest.raises(sheaf.Error, match=r"\.\."):
        shutil.unpack_archive(str(hostile), tmp_path / "e", "sheaf")
    assert everything(tmp_path / "e") == {"ok": b"y"}
    assert sorted(os.listdir(tmp_path)) == ["a.grp", "d", "e", "h.grp"]


def test_unpack_archive_takes_the_filter_of_newer_pythons(archive, tmp_path):
    if "filter" not in inspect.signature(shutil.unpack_archive).parameters:
        pytest.skip("this Python's shutil.unpack_archive takes no filter (3.11.4 and later do)")
    shutil.unpack_archive(archive, tmp_path / "d", filter="data")
    assert everything(tmp_path / "d") == {n.decode(): d for n, d in ABC}


def test_make_archive_packs_what_create_packs_and_refuses_what_it_refuses(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    for name, data in ABC:
        (root / name.decode()).write_bytes(data)
    made = shutil.make_archive(str(tmp_path / "x"), "sheaf", root)
    assert made == str(tmp_path / "x.grp")
    assert sheaf.open(made).namelist() == sorted(n.decode() for n, _ in ABC)
    # Again: the group file there is replaced.
    (root / "a.txt").write_bytes(b"new")
    shutil.make_archive(str(tmp_path / "x"), "sheaf", root)
    assert sheaf.open(made).read("a.txt") == b"new"
    (root / "sub").mkdir()
    with pytest.raises(IsADirectoryError, match="holds a folder, which an archive cannot hold"):
        shutil.make_archive(str(tmp_path / "y"), "sheaf", root)
    (tmp_path / "t.grp").write_text("not an archive")
    with pytest.raises(FileExistsError, match="not a group file"):
        shutil.make_archive(str(tmp_path / "t"), "sheaf", root, "a.txt")
    assert (tmp_path / "t.grp").read_text() == "not an archive"
    assert not (tmp_path / "y.grp").exists()


# ---- zipfile's other shapes ----

def test_open_takes_zipfiles_modes(archive, tmp_path):
    with sheaf.open(archive, "r") as a:
        assert a.namelist() == [n.decode() for n, _ in ABC]
    with sheaf.open(tmp_path / "w.grp", "w") as e:
        e.writestr("s.txt", "texte")
        e.write(archive, arcname="copie.grp")
    with sheaf.open(tmp_path / "w.grp", "a") as e:
        e.add_bytes("t.txt", b"t")
    with sheaf.open(tmp_path / "new.grp", "a") as e:
        e.add_bytes("u.txt", b"u")
    assert sheaf.open(tmp_path / "w.grp").namelist() == ["s.txt", "copie.grp", "t.txt"]
    assert sheaf.open(tmp_path / "w.grp").read("copie.grp") == archive.read_bytes()
    assert sheaf.open(tmp_path / "new.grp").namelist() == ["u.txt"]
    # "w" replaces a group file, never another file.
    with sheaf.open(tmp_path / "w.grp", "w") as e:
        e.add_bytes("v.txt", b"v")
    assert sheaf.open(tmp_path / "w.grp").namelist() == ["v.txt"]
    (tmp_path / "text.txt").write_text("text")
    with pytest.raises(FileExistsError, match="not a group file"):
        sheaf.open(tmp_path / "text.txt", "w")
    with pytest.raises(ValueError, match="mode must be 'r', 'w' or 'a', not 'x'.*create"):
        sheaf.open(tmp_path / "x.grp", "x")
    with pytest.raises(TypeError, match="needs a path"):
        sheaf.open(open(archive, "rb"), "a")
    assert (tmp_path / "text.txt").read_text() == "text"
    assert not (tmp_path / "x.grp").exists()


def test_add_with_an_arcname_reads_the_file_at_commit_and_leaves_nothing(archive, tmp_path,
                                                                         monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", None)
    (tmp_path / "long file name.txt").write_bytes(b"one")
    with sheaf.edit(archive) as e:
        e.add(tmp_path / "long file name.txt", arcname="court.txt")
        e.add(tmp_path / "long file name.txt", arcname=b"a.txt")  # replaces a.txt in place
        with pytest.raises(sheaf.NameRefused) as twice:
            e.add(tmp_path / "a.grp", arcname="court.txt")
        assert str(twice.value) == "member name 'court.txt' refused: added twice, by %r and %r" % (
            str(tmp_path / "long file name.txt"), str(tmp_path / "a.grp"))
        del twice  # its traceback holds the editor
        assert len(os.listdir(tmp_path / "tmp")) == 1  # the change's links, while it lives
    with sheaf.open(archive) as a:
        assert a.namelist() == ["a.txt", "vide", "b.bin", "court.txt"]
        assert a.read("court.txt") == a.read("a.txt") == b"one"
    del e
    e = sheaf.edit(archive)
    e.add(tmp_path / "long file name.txt", arcname="x")
    e.discard()
    del e
    assert os.listdir(tmp_path / "tmp") == []


@pytest.mark.parametrize(
    "arcname, error, text",
    [
        ("abcdefghijklm", sheaf.NameRefused, "member name 'abcdefghijklm' refused: plus de 12 "
         "octets"),
        ("a/b", sheaf.NameRefused, "member name 'a/b' refused: separateur de dossier"),
        ("..", sheaf.NameRefused, "member name '..' refused: nom de dossier"),
    ],
)
def test_an_arcname_is_refused_for_the_librarys_reason(archive, tmp_path, arcname, error, text):
    (tmp_path / "x").write_bytes(b"")
    with sheaf.edit(archive) as e:
        with pytest.raises(error) as raised:
            e.add(tmp_path / "x", arcname=arcname)
        assert str(raised.value) == text
    assert sheaf.open(archive).namelist() == [n.decode() for n, _ in ABC]


# ---- fsspec ----

def test_fsspec_lists_and_reads_members_at_any_position(archive, tmp_path):
    fsspec = pytest.importorskip("fsspec", reason="needs python3-fsspec (setup.sh --python)")
    nested = tmp_path / "n.grp"
    nested.write_bytes(archive_bytes([(b"sub/c.txt", b"0123456789"), (b"/top", b"t"),
                                      (b"top", b"second"), (b"a/../../x", b"out"),
                                      (b"..", b"up")] + ABC))
    with sheaf.open(nested) as a:
        if "sub/c.txt" not in a:
            pytest.skip("this build refuses names holding '/'")
    fs = fsspec.filesystem("sheaf", fo=str(nested))
    # A leading "/" is dropped, as every path is relative to the top; the first "top" is seen.
    # A name with a ".." component is left out: a copy to a local folder would climb out of it.
    assert fs.ls("") == ["a.txt", "b.bin", "sub/", "top", "vide"]
    assert not fs.exists("a/../../x") and not fs.exists("..")
    fs.get("", str(tmp_path / "copy") + "/", recursive=True)
    assert b"out" not in everything(tmp_path).values() and not (tmp_path / "x").exists()
    assert fs.cat("top") == fs.cat("/top") == b"t"
    assert fs.ls("sub") == ["sub/c.txt"]
    assert fs.info("b.bin")["size"] == 1024 and fs.info("b.bin")["type"] == "file"
    assert fs.info("sub")["type"] == "directory"
    assert fs.cat("sub/c.txt") == b"0123456789"
    with fs.open("b.bin") as f:
        f.seek(1000)
        assert f.read(4) == bytes(range(232, 236))
        f.seek(-2, 2)
        assert f.read() == bytes([254, 255])
        f.seek(2000)
        assert f.read(1) == b""
    assert fs.cat_file("b.bin", start=-3) == bytes([253, 254, 255])
    assert fs.cat_file("b.bin", start=1022, end=2000) == bytes([254, 255])
    with fsspec.open("sheaf://a.txt::" + str(nested), "rt") as f:
        assert f.read() == "alpha"
    with pytest.raises(FileNotFoundError):
        fs.open("absent")
    with pytest.raises(OSError, match="read-only"):
        fs.open("a.txt", "wb")
    fs.close()
    with pytest.raises(ValueError, match="the archive is closed"):
        fs.cat("a.txt")


def test_fsspec_never_reads_a_member_whole_to_open_it(archive, tmp_path, monkeypatch):
    fsspec = pytest.importorskip("fsspec", reason="needs python3-fsspec (setup.sh --python)")
    fs = fsspec.filesystem("sheaf", fo=str(archive))
    monkeypatch.setattr(sheaf.Archive, "read", lambda *a: pytest.fail("read whole"))
    with fs.open("b.bin") as f:
        assert f.read(3) == bytes([0, 1, 2])


def test_pandas_reads_a_member_through_fsspec(tmp_path):
    pytest.importorskip("fsspec", reason="needs python3-fsspec (setup.sh --python)")
    pandas = pytest.importorskip("pandas", reason="needs python3-pandas (setup.sh --ci)")
    path = tmp_path / "t.grp"
    path.write_bytes(archive_bytes([(b"t.csv", b"a,b\n1,2\n3,4\n")]))
    frame = pandas.read_csv("sheaf://t.csv::" + str(path))
    assert frame.to_dict("list") == {"a": [1, 3], "b": [2, 4]}


def test_cli_list_into_a_pipe_closed_early_says_nothing(tmp_path):
    path = tmp_path / "big.grp"
    path.write_bytes(archive_bytes([(b"f%d" % i, b"") for i in range(5000)]))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(sheaf.__file__)))
    child = subprocess.Popen([sys.executable, "-m", "sheaf", "-l", str(path)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert child.stdout.readline().startswith(b"File Name")
    child.stdout.close()  # as head -n 1 does
    assert (child.wait(), child.stderr.read()) == (1, b"")


@pytest.mark.parametrize("mode", ["-l", "-t"])
def test_cli_with_standard_output_closed_says_so(archive, mode):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(sheaf.__file__)))
    done = subprocess.run(["sh", "-c", 'exec "$0" -m sheaf "$1" "$2" >&-', sys.executable, mode,
                           str(archive)], env=env, capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (
        1, "python3 -m sheaf: error: [Errno 9] standard output is closed\n")


def test_fsspec_reads_an_archive_of_another_file_system(archive):
    fsspec = pytest.importorskip("fsspec", reason="needs python3-fsspec (setup.sh --python)")
    fsspec.filesystem("memory").pipe("/routes/a.grp", archive.read_bytes())
    with fsspec.open("sheaf://a.txt::memory://routes/a.grp", "rb") as f:
        assert f.read() == b"alpha"
    assert fsspec.filesystem("sheaf", fo="memory://routes/a.grp").ls("") == ["a.txt", "b.bin",
                                                                          "vide"]
    fsspec.filesystem("memory").rm("/routes", recursive=True)
