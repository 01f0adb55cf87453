"""The Python module, end to end: archives built as bytes here, every call and every error
class, extraction refusals leaving the folder as it was, commit and discard, threads reading
one archive at once, and a kill of a committing process leaving the old archive or the new."""

import os
import signal
import struct
import subprocess
import sys
import threading

import pytest

import sheaf


def entry(name, offset):
    return name.ljust(13, b"\0") + b"\0" + struct.pack("<I", offset) + b"\0" * 4


def group(members):
    """A well-formed group file of (name, data) pairs, as the packer writes it."""
    offset = 2 + 22 * (len(members) + 1)
    out = struct.pack("<H", len(members) + 1)
    for name, data in members:
        out += entry(name, offset)
        offset += len(data)
    out += entry(b"!SENTINEL!", offset)
    return out + b"".join(data for _, data in members)


ABC = [(b"a.txt", b"alpha"), (b"vide", b""), (b"b.bin", bytes(range(256)) * 4)]


@pytest.fixture
def archive(tmp_path):
    path = tmp_path / "a.grp"
    path.write_bytes(group(ABC))
    return path


def everything(folder):
    return {
        os.path.relpath(os.path.join(top, name), folder): open(os.path.join(top, name), "rb").read()
        for top, _, names in os.walk(folder)
        for name in names
    }


@pytest.mark.parametrize("opener", ["path", "str", "bytes-path", "Archive", "bytes", "memoryview"])
def test_members_read_the_same_every_way(archive, opener):
    data = archive.read_bytes()
    a = {
        "path": lambda: sheaf.open(archive),
        "str": lambda: sheaf.open(str(archive)),
        "bytes-path": lambda: sheaf.open(os.fsencode(archive)),
        "Archive": lambda: sheaf.Archive(archive),
        "bytes": lambda: sheaf.open_bytes(data),
        "memoryview": lambda: sheaf.open_bytes(memoryview(bytearray(data))),
    }[opener]()
    with a:
        assert len(a) == 3
        assert a.namelist() == ["a.txt", "vide", "b.bin"]
        assert [m.name for m in a] == a.namelist()
        assert "a.txt" in a and b"vide" in a and "A.TXT" not in a and 3 not in a
        info = a.getinfo("b.bin")
        assert (info.index, info.entry, info.offset, info.size, info.present) == (
            2, 2, 2 + 22 * 4 + 5, 1024, 1024)
        assert info.rawname == b"b.bin" and not info.refused
        for name, content in ABC:
            assert a.read(name.decode()) == content
        assert a.read(info) == ABC[2][1]
        with a.open("b.bin") as f:
            assert f.read(4) == bytes([0, 1, 2, 3])
            assert f.seek(-2, 2) == 1022 and f.read() == bytes([254, 255])
            f.seek(100)
            buffer = bytearray(8)
            assert f.readinto(buffer) == 8 and bytes(buffer) == bytes(range(100, 108))
        with pytest.raises(KeyError):
            a.getinfo("absent")
        with pytest.raises(KeyError):
            a.read("absent")
        assert a.check() == []


def test_a_cut_member_reads_its_present_bytes_and_a_cut_directory_is_refused(tmp_path):
    data = group(ABC)
    a = sheaf.open_bytes(data[:-1000])
    info = a.getinfo("b.bin")
    assert (info.size, info.present) == (1024, 24)
    assert a.read("b.bin") == ABC[2][1][:24]
    with pytest.raises(sheaf.BadArchive):
        sheaf.open_bytes(data[:30])
    (tmp_path / "cut.grp").write_bytes(data[:30])
    findings = sheaf.check(tmp_path / "cut.grp")
    assert len(findings) == 1 and findings[0].error and findings[0].entry == 1
    assert "finit dans le repertoire" in findings[0].text



def test_a_file_that_is_not_a_group_file_is_refused(tmp_path):
    # No sentinel, and every offset past the end of the file.
    data = struct.pack("<H", 3) + b"".join(entry(b"m%d" % i, 0x41414141 + i) for i in range(3))
    with pytest.raises(sheaf.BadArchive, match="not a group file"):
        sheaf.open_bytes(data)
    (tmp_path / "x.bin").write_bytes(data)
    with pytest.raises(sheaf.BadArchive, match="not a group file"):
        sheaf.open(tmp_path / "x.bin")
    with pytest.raises(sheaf.BadArchive, match="not a group file"):
        sheaf.edit(tmp_path / "x.bin")
    findings = sheaf.check(tmp_path / "x.bin")
    assert len(findings) == 1 and findings[0].error and findings[0].entry is None
    assert "3 ont leurs donnees apres la fin du fichier" in findings[0].text
    assert (tmp_path / "x.bin").read_bytes() == data

@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: sheaf.open(p / "absent.grp"), FileNotFoundError),
        (lambda p: sheaf.open(p), sheaf.Error),
        (lambda p: sheaf.edit(p / "absent.grp"), FileNotFoundError),
        (lambda p: sheaf.check(p / "absent.grp"), FileNotFoundError),
        (lambda p: sheaf.create(p / "n.grp", [p / "absent"]), FileNotFoundError),
    ],
)
def test_errors_are_the_matching_classes(tmp_path, call, error):
    with pytest.raises(error) as raised:
        call(tmp_path)
    if issubclass(error, OSError):
        assert raised.value.errno is not None and raised.value.filename


@pytest.mark.parametrize(
    "call",
    [
        lambda a, p: a.read("a.txt"),
        lambda a, p: a.infolist(),
        lambda a, p: a.extractall(p),
        lambda a, p: a.extract("a.txt", p),
        lambda a, p: a.check(),
    ],
)
def test_a_closed_archive_raises_value_error(archive, tmp_path, call):
    a = sheaf.open(archive)
    kept = a.getinfo("a.txt")
    a.close()
    # A member taken before stands on its own.
    assert (kept.name, kept.rawname, kept.size, kept.present) == ("a.txt", b"a.txt", 5, 5)
    with pytest.raises(ValueError):
        call(a, tmp_path)
    assert os.listdir(tmp_path) == ["a.grp"]


def test_error_classes_stand_in_their_places():
    assert issubclass(sheaf.BadArchive, sheaf.Error)
    assert issubclass(sheaf.NameRefused, sheaf.Error) and issubclass(sheaf.NameRefused, ValueError)
    assert issubclass(sheaf.Busy, sheaf.Error)
    assert "member" in sheaf.Archive.read.__doc__


def test_extract_and_extractall(archive, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    with sheaf.open(archive) as a:
        assert a.extract("a.txt", out) == os.path.join(str(out), "a.txt")
        assert everything(out) == {"a.txt": b"alpha"}
        written = a.extractall(out)
        assert sorted(written) == sorted(os.path.join(str(out), n) for n in a.namelist())
        assert everything(out) == {n.decode(): d for n, d in ABC}
        (out / "a.txt").write_bytes(b"mine")
        (out / "vide").unlink()
        assert a.extractall(out, members=["vide"], keep=True) == [os.path.join(str(out), "vide")]
        with pytest.raises(sheaf.Error, match="a.txt"):
            a.extractall(out, keep=True)
        assert (out / "a.txt").read_bytes() == b"mine"


def test_refused_names_leave_the_folder_as_it_was(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (tmp_path / "outside").write_bytes(b"outside")
    os.symlink(tmp_path, out / "lien")
    data = group([(b"../outside", b"x"), (b"lien/outside", b"y"), (b"ok", b"ok")])
    with sheaf.open_bytes(data) as a:
        assert a.getinfo("../outside").refused
        with pytest.raises(sheaf.Error) as raised:
            a.extractall(out)
        assert "../outside" in str(raised.value) and "lien/outside" in str(raised.value)
    assert (tmp_path / "outside").read_bytes() == b"outside"
    assert sorted(os.listdir(out)) == ["lien", "ok"]


def test_create_edit_commit_and_discard(tmp_path):
    (tmp_path / "x").write_bytes(b"xx")
    path = tmp_path / "n.grp"
    sheaf.create(path, [tmp_path / "x"])
    assert path.read_bytes() == group([(b"x", b"xx")])
    with pytest.raises(FileExistsError):
        sheaf.create(path, [tmp_path / "x"], exclusive=True)
    with sheaf.edit(path) as e:
        e.add_bytes("y", b"yyy")
        e.add_bytes(b"x", b"X")
    assert path.read_bytes() == group([(b"x", b"X"), (b"y", b"yyy")])
    before = path.read_bytes()
    with pytest.raises(RuntimeError):
        with sheaf.edit(path) as e:
            e.remove("x")
            raise RuntimeError("changed my mind")
    assert path.read_bytes() == before
    e = sheaf.edit(path)
    e.remove("y")
    e.discard()
    assert path.read_bytes() == before
    e = sheaf.edit(path)
    with pytest.raises(sheaf.NameRefused):
        e.add_bytes("a b", b"")
    with pytest.raises(KeyError):
        e.remove("absent")
    e.remove("y")
    e.commit()
    assert path.read_bytes() == group([(b"x", b"X")])
    with sheaf.edit(tmp_path / "new.grp", create=True) as e:
        e.add(tmp_path / "x")
    assert (tmp_path / "new.grp").read_bytes() == group([(b"x", b"xx")])
    (tmp_path / "bad.grp").write_bytes(group([(b"d", b"1"), (b"d", b"2")]))
    with pytest.raises(sheaf.BadArchive):
        sheaf.edit(tmp_path / "bad.grp")


def test_threads_read_one_archive_at_once(tmp_path):
    members = [(b"m%d" % i, os.urandom(5000 + 311 * i)) for i in range(40)]
    path = tmp_path / "t.grp"
    path.write_bytes(group(members))
    a = sheaf.open(path)
    wrong = []

    def reader(k):
        for turn in range(20):
            for i in range(len(members)):
                name, data = members[(i + k) % len(members)]
                if a.read(name.decode()) != data:
                    wrong.append(name)

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_a_killed_commit_leaves_the_old_archive_or_the_new(tmp_path):
    path = tmp_path / "k.grp"
    old = group([(b"a", b"1")])
    big = os.urandom(1 << 20)
    new = group([(b"a", b"1"), (b"big", big)])
    (tmp_path / "big").write_bytes(big)
    script = (
        "import sheaf, sys\n"
        "with sheaf.edit(sys.argv[1]) as e:\n"
        "    e.add(sys.argv[2])\n"
        "    print('ready', flush=True)\n"
        "    sys.stdin.readline()\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(sheaf.__file__))
    for when in ["before", "during"]:
        path.write_bytes(old)
        child = subprocess.Popen(
            [sys.executable, "-c", script, str(path), str(tmp_path / "big")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        assert child.stdout.readline() == b"ready\n"
        if when == "during":
            child.stdin.write(b"\n")
            child.stdin.flush()
        child.send_signal(signal.SIGKILL)
        child.wait()
        assert path.read_bytes() in (old, new)
        assert sorted(os.listdir(tmp_path)) == ["big", "k.grp"]
