"""The Python module, end to end: archives built as bytes here, every call and every error
class, extraction refusals leaving the folder as it was, commit and discard, threads reading
one archive at once, and a kill of a committing process leaving the old archive or the new."""

import array
import errno
import io
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import sheaf


def entry(name, offset):
    return name.ljust(13, b"\0") + b"\0" + struct.pack("<I", offset) + b"\0" * 4


def archive_bytes(members):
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
    path.write_bytes(archive_bytes(ABC))
    return path


def everything(folder):
    return {
        os.path.relpath(os.path.join(top, name), folder): open(os.path.join(top, name), "rb").read()
        for top, _, names in os.walk(folder)
        for name in names
    }


@pytest.mark.parametrize("opener", ["path", "str", "bytes-path", "Archive", "bytes", "memoryview",
                                    "file", "Archive-file", "BytesIO"])
def test_members_read_the_same_every_way(archive, opener):
    data = archive.read_bytes()
    a = {
        "path": lambda: sheaf.open(archive),
        "str": lambda: sheaf.open(str(archive)),
        "bytes-path": lambda: sheaf.open(os.fsencode(archive)),
        "Archive": lambda: sheaf.Archive(archive),
        "bytes": lambda: sheaf.open_bytes(data),
        "memoryview": lambda: sheaf.open_bytes(memoryview(bytearray(data))),
        "file": lambda: sheaf.open(open(archive, "rb")),
        "Archive-file": lambda: sheaf.Archive(open(archive, "rb")),
        "BytesIO": lambda: sheaf.open(io.BytesIO(data)),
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


@pytest.mark.parametrize("length", [13, 40, 63, 100])
def test_a_member_holds_its_name_whole_however_long(length):
    # A name run over its entry's offset and into the entries after it, as far as the reader
    # reads one: its Member gives what namelist gives, and finds its member again.
    data = bytearray(archive_bytes([(b"m%d" % i, b"abc") for i in range(30)]))
    data[2:2 + length] = b"N" * length
    with sheaf.open_bytes(bytes(data)) as a:
        names = a.namelist()
        assert len(names[0]) > 12
        for m in a.infolist():
            assert (m.name, m.rawname) == (names[m.index], os.fsencode(names[m.index]))
            a.read(m)  # not a KeyError


def test_a_cut_member_reads_its_present_bytes_and_a_cut_directory_is_refused(tmp_path):
    data = archive_bytes(ABC)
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

class FileNumber(io.BytesIO):
    """A file object whose fileno() gives what it was made with."""

    def __init__(self, number):
        super().__init__(archive_bytes(ABC))
        self.number = number

    def fileno(self):
        return self.number


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: sheaf.open(FileNumber(1 << 40)), OverflowError),
        (lambda p: sheaf.open(FileNumber(3.0)), TypeError),
        (lambda p: sheaf.open(FileNumber(-1)), ValueError),
        (lambda p: sheaf.open(p / "absent.grp"), FileNotFoundError),
        (lambda p: sheaf.open(p), sheaf.Error),
        (lambda p: sheaf.edit(p / "absent.grp"), FileNotFoundError),
        (lambda p: sheaf.check(p / "absent.grp"), FileNotFoundError),
        (lambda p: sheaf.create(p / "n.grp", [p / "absent"]), FileNotFoundError),
        # A Member of another archive, whose place here is another member's.
        (lambda p: sheaf.open_bytes(archive_bytes(ABC)).read(
            sheaf.open_bytes(archive_bytes([(b"q", b"1"), (b"r", b"2")])).getinfo("r")), KeyError),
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
    data = archive_bytes([(b"../outside", b"x"), (b"lien/outside", b"y"), (b"ok", b"ok")])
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
    assert path.read_bytes() == archive_bytes([(b"x", b"xx")])
    with pytest.raises(FileExistsError):
        sheaf.create(path, [tmp_path / "x"], exclusive=True)
    with sheaf.edit(path) as e:
        e.add_bytes("y", b"yyy")
        e.add_bytes(b"x", b"X")
    assert path.read_bytes() == archive_bytes([(b"x", b"X"), (b"y", b"yyy")])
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
    assert path.read_bytes() == archive_bytes([(b"x", b"X")])
    with sheaf.edit(tmp_path / "new.grp", create=True) as e:
        e.add(tmp_path / "x")
    assert (tmp_path / "new.grp").read_bytes() == archive_bytes([(b"x", b"xx")])
    (tmp_path / "bad.grp").write_bytes(archive_bytes([(b"d", b"1"), (b"d", b"2")]))
    with pytest.raises(sheaf.BadArchive):
        sheaf.edit(tmp_path / "bad.grp")


def test_threads_read_one_archive_at_once(tmp_path):
    members = [(b"m%d" % i, os.urandom(5000 + 311 * i)) for i in range(40)]
    path = tmp_path / "t.grp"
    path.write_bytes(archive_bytes(members))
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
    old = archive_bytes([(b"a", b"1")])
    big = os.urandom(1 << 20)
    new = archive_bytes([(b"a", b"1"), (b"big", big)])
    (tmp_path / "big").write_bytes(big)
    script = (
        "import sheaf, sys\n"
        "with sheaf.edit(sys.argv[1]) as e:\n"
        "    e.add(sys.argv[2])\n"
        "    print('ready', flush=True)\n"
        "    sys.stdin.readline()\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(sheaf.__file__)))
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


# ---- Buffers: exported while the library holds them, C-contiguous, counted in bytes ----


def stored(tmp_path, data):
    """The bytes that add_bytes("m", data) commits."""
    path = tmp_path / "s.grp"
    with sheaf.edit(path, create=True) as e:
        e.add_bytes("m", data)
    with sheaf.open(path) as a:
        return a.read("m")


@pytest.mark.parametrize(
    "data, expected",
    [
        (array.array("I", [1, 2, 3, 4]), struct.pack("=4I", 1, 2, 3, 4)),
        (memoryview(b"0123456789")[::-1], BufferError),
        (memoryview(b"abcdef")[::2], BufferError),
        (memoryview(bytearray(b"0123456789")).cast("B", (2, 5)), b"0123456789"),
        ("\u00e9t\u00e9", "\u00e9t\u00e9".encode("utf-8")),
        (42, TypeError),
    ],
    ids=["array-of-int", "reversed", "strided", "2d", "str-as-utf8", "int"],
)
def test_add_bytes_takes_c_contiguous_buffers_whole(tmp_path, data, expected):
    if isinstance(expected, bytes):
        assert stored(tmp_path, data) == expected
    else:
        with pytest.raises(expected):
            stored(tmp_path, data)


def test_a_buffer_added_cannot_be_freed_before_the_commit(tmp_path):
    path = tmp_path / "s.grp"
    buffer = bytearray(b"\x5a" * (1 << 20))
    e = sheaf.edit(path, create=True)
    e.add_bytes("m", buffer)
    with pytest.raises(BufferError):
        buffer.clear()
    e.commit()
    buffer.clear()  # free again once committed
    with sheaf.open(path) as a:
        assert a.read("m") == b"\x5a" * (1 << 20)
    e = sheaf.edit(path)
    e.add_bytes("n", buffer := bytearray(b"abc"))
    e.discard()
    buffer.clear()


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a.open("b.bin").raw.readinto(memoryview(bytearray(64))[::-1]),
        lambda a: a.open("b.bin").raw.readinto(memoryview(bytearray(64))[::2]),
        lambda a: a.open("b.bin").raw.readinto(b"immutable"),
        lambda a: sheaf.open_bytes(memoryview(archive_bytes(ABC))[::-1]),
    ],
    ids=["readinto-reversed", "readinto-strided", "readinto-readonly", "open_bytes-reversed"],
)
def test_strided_or_readonly_buffers_are_refused(archive, call):
    with sheaf.open(archive) as a:
        with pytest.raises((BufferError, TypeError)):
            call(a)


def test_readinto_fills_an_array_in_bytes(archive):
    with sheaf.open(archive) as a, a.open("b.bin") as f:
        target = array.array("I", [0] * 4)
        assert f.raw.readinto(target) == 16
        assert target.tobytes() == bytes(range(16))


def test_readinto_the_archives_own_bytes_reads_the_member(archive):
    # The bytes opened are the buffer read into, a few bytes further on.
    data = bytearray(archive_bytes([(b"m", bytes(range(256)) * 64)]))
    start = 2 + 22 * 2
    with sheaf.open_bytes(data) as a, a.open("m") as f:
        assert f.raw.readinto(memoryview(data)[start + 7:]) == len(data) - start - 7
    assert data[start + 7:] == (bytes(range(256)) * 64)[:len(data) - start - 7]


# ---- Strings with a NUL are refused, nothing written ----


@pytest.mark.parametrize(
    "call",
    [
        lambda p: sheaf.open(str(p / "a.grp") + "\0x"),
        lambda p: sheaf.check(str(p / "a.grp") + "\0x"),
        lambda p: sheaf.edit(str(p / "a.grp") + "\0x"),
        lambda p: sheaf.create(str(p / "n.grp") + "\0x", [p / "a.grp"]),
        lambda p: sheaf.create(p / "n.grp", [str(p / "a.grp") + "\0x"]),
        lambda p: sheaf.open(p / "a.grp").extractall(str(p / "out") + "\0/../../x"),
        lambda p: sheaf.open(p / "a.grp").extract("a.txt", str(p / "out") + "\0/x"),
        lambda p: sheaf.open(p / "a.grp").read("a.txt\0x"),
        lambda p: sheaf.open(p / "a.grp").extractall(p / "out", members=["a.txt\0x"]),
        lambda p: sheaf.edit(p / "a.grp").add_bytes("notes.txt\0../../evil", b"x"),
        lambda p: sheaf.edit(p / "a.grp").add(str(p / "a.grp") + "\0x"),
        lambda p: sheaf.edit(p / "a.grp").remove("a.txt\0x"),
    ],
    ids=["open", "check", "edit", "create-path", "create-file", "extractall", "extract", "read",
         "members", "add_bytes", "add", "remove"],
)
def test_an_embedded_nul_is_refused(archive, tmp_path, call):
    before = archive.read_bytes()
    with pytest.raises(ValueError, match="embedded null byte"):
        call(tmp_path)
    assert os.listdir(tmp_path) == ["a.grp"] and archive.read_bytes() == before


def test_contains_with_a_nul_is_false(archive):
    with sheaf.open(archive) as a:
        assert "a.txt\0x" not in a and b"a.txt\0" not in a


def test_contains_of_a_name_the_file_system_cannot_encode_is_false(archive):
    with sheaf.open(archive) as a:
        assert "\ud800" not in a


# ---- Extraction: the folder made, nothing for an empty choice ----


class Shifting:
    """A path-like object that names one path the first time it is asked, another after."""

    def __init__(self, first, then):
        self.paths = [os.fspath(first), os.fspath(then)]

    def __fspath__(self):
        return self.paths.pop(0) if len(self.paths) > 1 else self.paths[0]


@pytest.mark.parametrize(
    "call, written",
    [
        (lambda a, out: a.extractall(Shifting(out / "deep" / "er", out / "elsewhere")),
         {n.decode(): d for n, d in ABC}),
        (lambda a, out: a.extractall(out / "deep" / "er"), {n.decode(): d for n, d in ABC}),
        (lambda a, out: a.extract("a.txt", out / "deep" / "er"), {"a.txt": b"alpha"}),
        (lambda a, out: a.extractall(out / "deep" / "er", members=[]), None),
        (lambda a, out: a.extractall(out / "deep" / "er", members=iter([])), None),
    ],
    ids=["path-taken-once", "extractall-makes-parents", "extract-makes-parents", "empty-list",
         "empty-iterator"],
)
def test_extraction_makes_its_folder_and_an_empty_choice_writes_nothing(archive, tmp_path, call,
                                                                        written):
    out = tmp_path / "out"
    with sheaf.open(archive) as a:
        result = call(a, out)
    if written is None:
        assert result == [] and not out.exists()
    else:
        assert everything(out / "deep" / "er") == written


def test_an_empty_archive_extracts_to_nothing(tmp_path):
    with sheaf.open_bytes(archive_bytes([])) as a:
        assert a.extractall(tmp_path / "out") == []
    assert not (tmp_path / "out").exists()


# ---- Threads: a call in flight keeps its handle ----


# (what opens, what a thread does with it, how the main thread ends it)
CLOSE_RACES = {
    "extractall": ("sheaf.open(sys.argv[1])", "h.extractall(sys.argv[2])", "h.close()"),
    "add-discard": ("sheaf.edit(sys.argv[2] + '.grp', create=True)", "h.add(sys.argv[3])",
                    "h.discard()"),
}


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    """A folder of 3,000 small files and the archive of them."""
    top = tmp_path_factory.mktemp("many")
    (top / "src").mkdir()
    for i in range(3000):
        (top / "src" / ("f%05d" % i)).write_bytes(b"%d" % i * 40)
    sheaf.create(top / "many.grp", [top / "src"])
    return top


def child(script, *args, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(sheaf.__file__)))
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], env=env,
                          capture_output=True, timeout=timeout)


@pytest.mark.parametrize("race", sorted(CLOSE_RACES))
def test_close_while_another_thread_is_inside_a_call(many, tmp_path, race):
    opens, work, end = CLOSE_RACES[race]
    script = (
        "import sheaf, shutil, sys, threading, time\n"
        "def work():\n"
        "    try:\n"
        f"        {work}\n"
        "    except ValueError:\n"
        "        pass  # closed before it began\n"
        "for turn in range(5):\n"
        f"    h = {opens}\n"
        "    t = threading.Thread(target=work)\n"
        "    t.start()\n"
        "    time.sleep(0.002 * turn)\n"
        f"    {end}\n"
        "    t.join()\n"
        "    shutil.rmtree(sys.argv[2], ignore_errors=True)\n"
    )
    done = child(script, many / "many.grp", tmp_path / "out", many / "src")
    assert (done.returncode, done.stderr) == (0, b"")


# ---- An archive that shrinks after it is opened ----


@pytest.mark.parametrize(
    "call",
    [lambda a: a.read("big"), lambda a: a.open("big").read(), lambda a: a.testzip()],
    ids=["read", "open-read", "testzip"],
)
def test_a_file_that_shrank_raises_rather_than_handing_out_unread_bytes(tmp_path, call):
    path = tmp_path / "s.grp"
    path.write_bytes(archive_bytes([(b"small", b"s" * 10), (b"big", b"B" * 50000)]))
    with sheaf.open(path) as a:
        os.truncate(path, 2 + 22 * 3 + 10 + 1000)
        if call.__code__.co_names[-1] == "testzip":
            assert call(a) == "big"
        else:
            with pytest.raises((sheaf.BadArchive, OSError), match="'big'"):
                call(a)


# ---- The check of the open archive ----


@pytest.mark.parametrize("change", ["replace", "unlink"])
def test_check_checks_the_open_archive_not_the_path(tmp_path, change):
    path = tmp_path / "c.grp"
    path.write_bytes(archive_bytes([(b"d", b"1"), (b"d", b"2")]))
    with sheaf.open(path) as a:
        if change == "replace":
            (tmp_path / "other").write_bytes(archive_bytes([(b"x", b"1")]))
            os.replace(tmp_path / "other", path)
        else:
            path.unlink()
        findings = a.check()
        assert [f.code for f in findings] == [10] and findings[0].error
    with sheaf.open_bytes(archive_bytes([(b"d", b"1"), (b"d", b"2")])) as a:
        assert [f.code for f in a.check()] == [10]


# ---- Seeking ----


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda f: f.seek(1, 3), ValueError),
        (lambda f: f.raw.seek(1, 3), ValueError),
        (lambda f: f.raw.seek(1.5), TypeError),
        (lambda f: f.raw.seek(2 ** 64), OverflowError),
        (lambda f: f.raw.seek(2 ** 63, 1) and f.raw.seek(2 ** 63, 1), OverflowError),
        (lambda f: f.raw.seek(-1), ValueError),
    ],
    ids=["whence-3", "raw-whence-3", "float", "past-2^64", "past-2^64-relative", "negative"],
)
def test_seek_refuses_what_a_file_refuses(archive, call, error):
    with sheaf.open(archive) as a, a.open("b.bin") as f:
        with pytest.raises(error):
            call(f)


# ---- Ctrl-C: the work stops within a member, nothing half-written, KeyboardInterrupt ----


def interrupted(script, *args, after=0.3):
    """Runs script in a child, sends it SIGINT once it printed 'go' and after seconds more,
    and gives (seconds from the signal to its end, its status, its stderr)."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(sheaf.__file__)))
    proc = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == b"go\n"
        time.sleep(after)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        _, err = proc.communicate(timeout=30)
        return time.monotonic() - sent, proc.returncode, err
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture(scope="module")
def twenty_thousand(tmp_path_factory):
    """20,000 small files, an archive of them built here, and a folder of 5,000 of them."""
    top = tmp_path_factory.mktemp("twenty")
    (top / "src").mkdir()
    members = [(b"f%05d" % i, b"%05d" % i * 20) for i in range(20000)]
    for name, data in members:
        (top / "src" / name.decode()).write_bytes(data)
    (top / "all.grp").write_bytes(archive_bytes(members))
    (top / "five").mkdir()
    for name, data in members[:5000]:
        (top / "five" / name.decode()).write_bytes(data)
    return top


def test_ctrl_c_stops_extractall_between_members(twenty_thousand, tmp_path):
    out = tmp_path / "out"
    took, status, err = interrupted(
        "import sheaf, sys\n"
        "a = sheaf.open(sys.argv[1])\n"
        "print('go', flush=True)\n"
        "a.extractall(sys.argv[2])\n", twenty_thousand / "all.grp", out, after=0.1)
    assert status != 0 and err.splitlines()[-1] == b"KeyboardInterrupt"
    written = os.listdir(out)
    assert 0 < len(written) < 20000 and took < 5
    # Each file there is a whole member: none was left half-written.
    for name in written:
        assert (out / name).read_bytes() == name[1:].encode() * 20


# A commit in a child whose progress callable sends it SIGINT at a known point of the writing,
# while the new archive is written aside: at the first event, or at the last (the new archive
# written aside whole). At "first" and "last" the callable waits for the handler to have run,
# and the job's thread cannot go on before the module has seen it raise; at "in-place" the
# handler lets the commit go on until the new archive has taken its name, as a Ctrl-C heard
# late. Once the callable may go on, the handler runs to its end with no switch of thread (the
# interval is long): its loop, which must let the job's thread in, runs with the usual one.
COMMIT_INTERRUPTED = (
    "import os, signal, sys, threading, time, sheaf\n"
    "path, kind, when, files = sys.argv[1:5]\n"
    "def inode():\n"
    "    try:\n"
    "        return os.stat(path).st_ino\n"
    "    except FileNotFoundError:\n"
    "        return None\n"
    "first = inode()\n"
    "heard = threading.Event()\n"
    "sent = []\n"
    "def on_interrupt(number, frame):\n"
    "    # A commit that fails (a full disk) puts nothing in place: the child ends all the same.\n"
    "    give_up = time.monotonic() + 30\n"
    "    while when == 'in-place' and inode() == first and time.monotonic() < give_up:\n"
    "        time.sleep(0.001)\n"
    "    if when != 'in-place':\n"
    "        sys.setswitchinterval(1000)\n"
    "    heard.set()\n"
    "    signal.default_int_handler(number, frame)\n"
    "signal.signal(signal.SIGINT, on_interrupt)\n"
    "def progress(done, total):\n"
    "    if not sent and (when != 'last' or done == total):\n"
    "        sent.append(done)\n"
    "        os.kill(os.getpid(), signal.SIGINT)\n"
    "        if when != 'in-place':\n"
    "            heard.wait()\n"
    "if kind == 'create':\n"
    "    e = sheaf.edit(path, create=True)\n"
    "    e.add(files)\n"
    "else:\n"
    "    e = sheaf.edit(path)\n"
    "    for i in range(4):\n"
    "        e.add_bytes('m%d' % i, bytes(1 << 16))\n"
    "e.commit(progress=progress)\n"
)

COMMITTED_NOTE = b"the change is committed: the new archive took its place before the signal was heard"


def commit_interrupted(tmp_path, kind, when, files):
    """Runs COMMIT_INTERRUPTED on tmp_path / "c.grp" (holding a member "a" for an edit) and
    gives the child's status and the last lines of its stderr."""
    path = tmp_path / "c.grp"
    if kind == "edit":
        path.write_bytes(archive_bytes([(b"a", b"1")]))
    done = child(COMMIT_INTERRUPTED, path, kind, when, files)
    return done.returncode, done.stderr.splitlines()[-2:]


@pytest.mark.parametrize(
    "kind, when",
    [("create", "first"), ("edit", "first"), ("edit", "last")],
    ids=["create", "commit", "written-aside-whole"],
)
def test_ctrl_c_stops_a_commit_leaving_the_archive_as_it_was(twenty_thousand, tmp_path, kind,
                                                             when):
    status, last = commit_interrupted(tmp_path, kind, when, twenty_thousand / "five")
    assert status != 0 and last[-1] == b"KeyboardInterrupt"
    assert os.listdir(tmp_path) == (["c.grp"] if kind == "edit" else [])
    if kind == "edit":
        assert (tmp_path / "c.grp").read_bytes() == archive_bytes([(b"a", b"1")])


@pytest.mark.parametrize("kind", ["create", "edit"])
def test_ctrl_c_once_the_new_archive_is_in_place_says_the_change_is_committed(
        twenty_thousand, tmp_path, kind):
    # The commit went through: the KeyboardInterrupt must not read as a change lost.
    status, last = commit_interrupted(tmp_path, kind, "in-place", twenty_thousand / "five")
    assert status != 0 and last == [b"KeyboardInterrupt", COMMITTED_NOTE]
    assert os.listdir(tmp_path) == ["c.grp"]
    with sheaf.open(tmp_path / "c.grp") as a:
        assert a.namelist() == (sorted(os.listdir(twenty_thousand / "five")) if kind == "create"
                                else ["a", "m0", "m1", "m2", "m3"])


def test_ctrl_c_ends_the_wait_for_the_lock(archive, tmp_path):
    before = archive.read_bytes()
    with sheaf.edit(archive) as held:
        took, status, err = interrupted(
            "import sheaf, sys\n"
            "print('go', flush=True)\n"
            "with sheaf.edit(sys.argv[1]) as e:\n"
            "    e.add_bytes('z', b'z')\n", archive, after=0.3)
        assert status != 0 and err.splitlines()[-1] == b"KeyboardInterrupt" and took < 2
        held.discard()
    assert archive.read_bytes() == before and os.listdir(tmp_path) == ["a.grp"]


# ---- Busy: no wait asked, or this process holds the archive already ----


@pytest.mark.parametrize(
    "script",
    [
        "e = sheaf.edit(sys.argv[1])\nsheaf.edit(sys.argv[1])\n",
        "e = sheaf.edit(sys.argv[1])\nsheaf.edit(sys.argv[1], wait=False)\n",
        "e = sheaf.edit(sys.argv[1])\nsheaf.create(sys.argv[1], [sys.argv[1]], replace=True)\n",
        "os.symlink(sys.argv[1], sys.argv[1] + '.l')\n"
        "e = sheaf.edit(sys.argv[1] + '.l')\nsheaf.edit(sys.argv[1])\n",
    ],
    ids=["twice", "twice-no-wait", "create-over-it", "through-a-link"],
)
def test_a_second_change_in_one_process_raises_busy_at_once(archive, script):
    done = child("import os, sheaf, sys\n"
                 "try:\n"
                 + "".join("    " + line + "\n" for line in script.splitlines())
                 + "except sheaf.Busy as e:\n"
                 "    print(e)\n", archive, timeout=20)
    assert done.returncode == 0 and b"this process is changing it already" in done.stdout


def test_no_wait_raises_busy_while_another_process_holds_it(archive):
    with sheaf.edit(archive):
        done = child("import sheaf, sys\n"
                     "try:\n"
                     "    sheaf.edit(sys.argv[1], wait=False)\n"
                     "except sheaf.Busy as e:\n"
                     "    print(e)\n", archive, timeout=20)
    assert done.returncode == 0 and b"another change holds the archive" in done.stdout
    # Once the first change is over, the archive is free again, in this process too.
    with sheaf.edit(archive, wait=False) as e:
        e.add_bytes("z", b"z")
    with sheaf.edit(archive, wait=False) as e:
        e.remove("z")


# ---- What a zipfile user reaches for ----


def test_zipfile_names_and_calls(archive, capsys):
    with sheaf.open(archive) as a:
        info = a.getinfo("b.bin")
        assert (info.filename, info.file_size) == ("b.bin", 1024)
        with a.open("a.txt", "r") as f:
            assert f.read() == b"alpha"
        with pytest.raises(ValueError):
            a.open("a.txt", "w")
        assert a.testzip() is None
        a.printdir()
    assert capsys.readouterr().out == (
        "%-46s %12s\n" % ("File Name", "Size")
        + "".join("%-46s %12d\n" % (n.decode(), len(d)) for n, d in ABC))
    with sheaf.open_bytes(archive_bytes(ABC)[:-1000]) as a:
        assert a.testzip() == "b.bin"


def test_printdir_shows_control_and_undecodable_bytes_as_question_marks():
    names = [b"\x1b[2J", b"ok\x7f", b"caf\xe9", "\u00e9t\u00e9".encode()]
    out = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")  # strict, as a UTF-8 terminal
    with sheaf.open_bytes(archive_bytes([(n, b"x") for n in names])) as a:
        a.printdir(out)
    out.flush()
    assert out.buffer.getvalue().decode() == "%-46s %12s\n" % ("File Name", "Size") + "".join(
        "%-46s %12d\n" % (n, 1) for n in ["?[2J", "ok?", "caf?", "\u00e9t\u00e9"])


def test_a_file_object_is_read_through_its_descriptor(archive):
    with open(archive, "rb") as f:
        a = sheaf.open(f)
    # The file object closed, the archive reads on, through its own descriptor.
    with a:
        assert a.read("a.txt") == b"alpha"
    stream = io.BytesIO(b"junk" + archive_bytes(ABC))
    stream.seek(4)
    with pytest.raises(sheaf.Error):
        sheaf.open(stream)  # read from its start, as a file is
    assert stream.tell() == 4
    with pytest.raises(TypeError):
        sheaf.open(42)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda p: p / "a.grp", True),
        (lambda p: str(p / "a.grp"), True),
        (lambda p: open(p / "a.grp", "rb"), True),
        (lambda p: io.BytesIO(archive_bytes(ABC)), True),
        (lambda p: p / "absent", False),
        (lambda p: p, False),
        (lambda p: (p / "t.txt").write_text("hello, world\n") and p / "t.txt", False),
        (lambda p: io.BytesIO(b"hello, world\n"), False),
        (lambda p: io.BytesIO(b""), False),
    ],
    ids=["path", "str", "file", "BytesIO", "absent", "folder", "text", "text-BytesIO", "empty"],
)
def test_is_group_file(archive, tmp_path, make, expected):
    assert sheaf.is_group_file(make(tmp_path)) is expected


def test_not_a_group_file_is_a_bad_archive():
    assert issubclass(sheaf.NotAGroupFile, sheaf.BadArchive)


def test_create_refuses_an_existing_archive_unless_asked(tmp_path):
    (tmp_path / "x").write_bytes(b"xx")
    (tmp_path / "y").write_bytes(b"y")
    path = tmp_path / "n.grp"
    sheaf.create(path, [tmp_path / "x"])
    with pytest.raises(FileExistsError, match="replace=True"):
        sheaf.create(path, [tmp_path / "y"])
    assert path.read_bytes() == archive_bytes([(b"x", b"xx")])
    sheaf.create(path, [tmp_path / "y"], replace=True)
    assert path.read_bytes() == archive_bytes([(b"y", b"y")])
    # As on the command line, an archive holds at least one file.
    with pytest.raises(ValueError, match="no files"):
        sheaf.create(tmp_path / "empty.grp", [])
    assert not (tmp_path / "empty.grp").exists()


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda e, p: e.add_bytes("abcdefghijklm", b""), sheaf.NameRefused,
         "member name 'abcdefghijklm' refused: plus de 12 octets"),
        (lambda e, p: e.add(p / "abcdefghijklm"), sheaf.NameRefused,
         "member name 'abcdefghijklm' refused: plus de 12 octets"),
        (lambda e, p: e.add_bytes("d", b"") or e.add_bytes("D", b""), sheaf.NameRefused,
         "member name 'D' refused: added twice"),
        (lambda e, p: e.add(p / "x") or e.add(p / "sub" / "x"), sheaf.NameRefused,
         "member name 'x' refused: added twice, by '{p}/x' and '{p}/sub/x'"),
        (lambda e, p: e.add(p), IsADirectoryError,
         "[Errno 21] the folder '{p}' holds a folder, which an archive cannot hold: '{p}/sub'"),
        (lambda e, p: [e.add(p / "x"), (p / "x").unlink(), e.commit()], FileNotFoundError,
         "[Errno 2] No such file or directory: '{p}/x'"),
        (lambda e, p: [e.add(p / "x"), (p / "x").write_bytes(b"longer"), e.commit()],
         sheaf.Error, "'{p}/x': changed since it was added (another file in its place, or "
         "another size)"),
        (lambda e, p: sheaf.open(p / "a.grp").read("absent"), KeyError, "'absent'"),
        (lambda e, p: sheaf.open(p / "a.grp").getinfo(b"absent"), KeyError, "b'absent'"),
        (lambda e, p: sheaf.create(p / "n.grp", [p / "x"], exclusive=True, replace=True),
         ValueError, "exclusive=True and replace=True conflict: exclusive keeps an archive "
         "already there, replace puts the new one in its place"),
        (lambda e, p: sheaf.create(p / "n.grp", "README.md"), TypeError,
         "files must be a list of paths, not one path ('README.md'): write ['README.md']"),
        (lambda e, p: sheaf.create(p / "n.grp", p / "x"), TypeError,
         "files must be a list of paths, not one path (PosixPath('{p}/x')): write "
         "[PosixPath('{p}/x')]"),
        (lambda e, p: e.add(p / "absent", arcname="y"), FileNotFoundError,
         "[Errno 2] No such file or directory: '{p}/absent'"),
        (lambda e, p: e.add(p / "sub", arcname="y"), IsADirectoryError,
         "[Errno 21] a folder holds several members: arcname names one: '{p}/sub'"),
        (lambda e, p: e.add(p / "x", arcname="abcdefghijklm"), sheaf.NameRefused,
         "member name 'abcdefghijklm' refused: plus de 12 octets"),
        (lambda e, p: e.add(p / "a.grp", arcname="y"), sheaf.Error,
         "'{p}/a.grp': the file is the archive itself"),
    ],
    ids=["long-bytes", "long-file", "duplicate-bytes", "duplicate-file", "folder-in-folder",
         "gone-at-commit", "changed-at-commit", "read-absent", "getinfo-absent",
         "exclusive-and-replace", "files-as-a-str", "files-as-a-path", "arcname-of-absent",
         "arcname-of-folder", "arcname-too-long", "arcname-of-the-archive"],
)
def test_errors_say_what_and_why(archive, tmp_path, call, error, text):
    (tmp_path / "abcdefghijklm").write_bytes(b"")
    (tmp_path / "x").write_bytes(b"")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "x").write_bytes(b"")
    e = sheaf.edit(archive)
    with pytest.raises(error) as raised:
        call(e, tmp_path)
    assert str(raised.value) == text.format(p=tmp_path)
    e.discard()


# A stream that stalls, over a pipe or a socket, in its directory or in a member's bytes: Ctrl-C
# ends the wait, as it ends a read of Python's own, whether the library reads in this thread
# (opening, a short extraction) or in the worker (a long one).
@pytest.mark.parametrize(
    "source, sent, call",
    [
        ("os.fdopen(r, 'rb')", 30, "sheaf.open(f)"),
        ("s.makefile('rb')", 30, "sheaf.open(f)"),
        ("os.fdopen(r, 'rb')", 200000, "a.extractall(sys.argv[2])"),
        ("s.makefile('rb')", 200000, "a.extractall(sys.argv[2], members=['B'])"),
    ],
    ids=["pipe-directory", "socket-directory", "pipe-extractall", "socket-extract-short"],
)
def test_ctrl_c_ends_the_wait_for_a_stalled_stream(tmp_path, source, sent, call):
    data = archive_bytes([(b"A", bytes(4 << 20)), (b"B", b"b")])
    (tmp_path / "part").write_bytes(data[:sent])
    opened = "" if call.startswith("sheaf.open") else "a = sheaf.open(f)\n"
    took, status, err = interrupted(
        "import os, socket, sys, threading, sheaf\n"
        "part = open(sys.argv[1], 'rb').read()\n"
        "r, w = os.pipe()\n"
        "s, t = socket.socketpair()\n"
        "threading.Thread(target=os.write, args=(w, part), daemon=True).start()\n"
        "threading.Thread(target=t.sendall, args=(part,), daemon=True).start()\n"
        f"f = {source}\n" + opened + "print('go', flush=True)\n" + call + "\n",
        tmp_path / "part", tmp_path / "out", after=0.3)
    assert status != 0 and err.splitlines()[-1] == b"KeyboardInterrupt" and took < 5


def test_the_readme_example_runs_as_written(tmp_path):
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    readme = open(os.path.join(top, "README.md"), encoding="utf-8").read()
    block = readme.split("<!-- run: python top -->\n", 1)[1].split("<!-- /python -->\n", 1)[0]
    code = "".join(line[4:] + "\n" for line in block.splitlines())
    (tmp_path / "examples").mkdir()
    (tmp_path / "examples" / "example.grp").write_bytes(
        open(os.path.join(top, "examples", "example.grp"), "rb").read())
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(sheaf.__file__)))
    for turn in range(2):  # and again, over what the first run left
        done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                              capture_output=True)
        assert (done.returncode, done.stderr) == (0, b"")
        assert done.stdout == b"lisezmoi.txt 51\nnotes.txt 35\nvide.dat 0\nimage.bin 16\n"
    with sheaf.open(tmp_path / "jeu.grp") as a:
        assert a.namelist() == ["notes.txt", "lisezmoi.txt", "a_lire.txt"]
        assert a.read("a_lire.txt") == b"..."


def test_extractall_into_an_empty_path_is_the_current_folder(archive, tmp_path, monkeypatch):
    (tmp_path / "here").mkdir()
    monkeypatch.chdir(tmp_path / "here")
    with sheaf.open(archive) as a:
        assert sorted(a.extractall("")) == sorted(n.decode() for n, _ in ABC)
    assert everything(".") == {n.decode(): d for n, d in ABC}


@pytest.mark.parametrize(
    "script",
    [
        "a = sheaf.open(sys.argv[1])\n"
        "signal.signal(signal.SIGINT, lambda *_: a.close())\n"
        "print('go', flush=True)\n"
        "a.extractall(sys.argv[2])\n",
        "e = sheaf.edit(sys.argv[3], create=True)\n"
        "for i in range(4):\n"
        "    e.add_bytes('m%d' % i, bytes(64 << 20))\n"
        "signal.signal(signal.SIGINT, lambda *_: e.discard())\n"
        "print('go', flush=True)\n"
        "e.commit()\n",
    ],
    ids=["close-in-extractall", "discard-in-commit"],
)
def test_a_signal_handler_ending_the_call_it_interrupts_raises_rather_than_hangs(
        twenty_thousand, tmp_path, script):
    took, status, err = interrupted("import signal, sheaf, sys\n" + script,
                                    twenty_thousand / "all.grp", tmp_path / "out",
                                    tmp_path / "n.grp", after=0.1)
    assert status != 0 and took < 5
    assert err.splitlines()[-1].startswith(b"RuntimeError: ") and b"wait for ever" in err
    assert not (tmp_path / "n.grp").exists()


def test_a_commit_that_fails_gives_the_system_error_of_the_commit(archive, tmp_path):
    # The commit runs in a thread of its own while this one watches for Ctrl-C: its errno
    # must come back with it.
    before = archive.read_bytes()
    done = child("import errno, resource, sheaf, sys\n"
                 "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))\n"
                 "try:\n"
                 "    with sheaf.edit(sys.argv[1]) as e:\n"
                 "        e.add_bytes('big', bytes(4 << 20))\n"
                 "except OSError as e:\n"
                 "    print(errno.errorcode[e.errno], e.filename == sys.argv[1])\n", archive)
    assert (done.stdout, done.stderr) == (b"EFBIG True\n", b"")
    assert archive.read_bytes() == before and os.listdir(tmp_path) == ["a.grp"]


# A handle used again after close, commit or discard raises ValueError with its own text, rather
# than reaching a handle the library has freed.
@pytest.mark.parametrize("call", [
    lambda a: a.namelist(), lambda a: a.infolist(), lambda a: a.read("a.txt"),
    lambda a: a.open("a.txt"), lambda a: len(a), lambda a: list(a), lambda a: "a.txt" in a,
    lambda a: a.getinfo("a.txt"), lambda a: a.extractall("unused"), lambda a: a.check(),
    lambda a: a.testzip(), lambda a: a._readinto(0, 0, bytearray(4)),
])
def test_a_closed_archive_refuses_every_call(archive, call):
    a = sheaf.open(archive)
    member_file = a.open("b.bin")
    a.close()
    a.close()
    with pytest.raises(ValueError, match="^the archive is closed$"):
        call(a)
    with pytest.raises(ValueError, match="^the archive is closed$"):
        member_file.read()


@pytest.mark.parametrize("ending", ["commit", "discard"])
@pytest.mark.parametrize("call", [
    lambda e, p: e.add_bytes(b"z", b"1"), lambda e, p: e.add(p), lambda e, p: e.remove(b"a.txt"),
    lambda e, p: e.commit(),
])
def test_an_ended_editor_refuses_every_change(archive, tmp_path, ending, call):
    source = tmp_path / "source"
    source.write_bytes(b"x")
    before = archive.read_bytes()
    e = sheaf.edit(archive)
    getattr(e, ending)()
    with pytest.raises(ValueError, match="^the change is committed or discarded$"):
        call(e, source)
    e.discard()
    assert archive.read_bytes() == before


class ForwardOnly(io.RawIOBase):
    """A file object that reads forward only, a few bytes at a time, and raises where told."""

    def __init__(self, data, chunk=7, fail_at=None):
        self.data, self.pos, self.chunk, self.fail_at = data, 0, chunk, fail_at

    def readable(self):
        return True

    def seekable(self):
        return False

    def read(self, n=-1):
        if self.fail_at is not None and self.pos >= self.fail_at:
            raise RuntimeError("the source broke")
        n = min(n, self.chunk)
        out = self.data[self.pos:self.pos + n]
        self.pos += len(out)
        return out


# Data past what the handle keeps from the stream's start: "late" lies before "early"'s bytes.
BIG = bytes(range(256)) * 800
OUT_OF_ORDER = (struct.pack("<H", 4) + entry(b"early", 90) + entry(b"gone", 150090)
                + entry(b"late", 100090) + entry(b"!SENTINEL!", 204890) + BIG)


@pytest.mark.parametrize("source", ["pipe", "file-object"])
@pytest.mark.parametrize("data, overlapping", [(archive_bytes(ABC), False), (OUT_OF_ORDER, True)],
                         ids=["in-order", "spooled"])
def test_a_stream_lists_and_extracts_once_as_the_bytes_do(tmp_path, source, data, overlapping):
    if source == "pipe":
        read_end, write_end = os.pipe()
        writer = threading.Thread(target=lambda: (os.write(write_end, data), os.close(write_end)))
        writer.start()
        stream = os.fdopen(read_end, "rb", buffering=0)
    else:
        stream = ForwardOnly(data, chunk=4096)
    expected = sheaf.open_bytes(data)
    with sheaf.open(stream) as a:
        assert a.namelist() == expected.namelist()
        assert [m.size for m in a] == [m.size for m in expected]
        if overlapping:
            # Overlapping members are refused as from the bytes: both written with the rest.
            with pytest.raises(sheaf.Error):
                a.extractall(tmp_path / "s")
            with pytest.raises(sheaf.Error):
                expected.extractall(tmp_path / "m")
        else:
            a.extractall(tmp_path / "s")
            expected.extractall(tmp_path / "m")
        assert everything(tmp_path / "s") == everything(tmp_path / "m")
        # The pass is made: a second one has nothing to read, where the stream was long; where
        # every member was refused before a byte of it was read, nothing was taken, and the
        # second run is refused as the first.
        if len(data) > 1 << 17:
            with pytest.raises(sheaf.Error if overlapping else OSError):
                a.extractall(tmp_path / "t")
    if source == "pipe":
        stream.read()  # what no run needed, so that the writer ends
        writer.join()
        stream.close()


class Wrapping(ForwardOnly):
    """ForwardOnly whose read() gives its bytes through wrap."""

    def __init__(self, data, wrap):
        super().__init__(data, chunk=4096)
        self.wrap = wrap

    def read(self, n=-1):
        return self.wrap(super().read(n), n)


def spaced(chunk):
    """The chunk's bytes every other byte of a buffer: the same bytes, not contiguous."""
    return memoryview(bytes(x for b in chunk for x in (b, 0xEE)))[::2]


# Whatever bytes-like object read() gives holds the bytes it gives, however it is laid out.
@pytest.mark.parametrize("wrap", [
    lambda chunk, n: bytearray(chunk),
    lambda chunk, n: array.array("B", chunk),
    lambda chunk, n: memoryview(chunk[::-1])[::-1],
    lambda chunk, n: spaced(chunk),
], ids=["bytearray", "array", "reversed-view", "strided-view"])
def test_a_streams_read_may_give_any_bytes_like_object(tmp_path, wrap):
    expected = sheaf.open_bytes(OUT_OF_ORDER)
    with sheaf.open(Wrapping(OUT_OF_ORDER, wrap)) as a:
        assert a.namelist() == expected.namelist()
        with pytest.raises(sheaf.Error):
            a.extractall(tmp_path / "s")
    with pytest.raises(sheaf.Error):
        expected.extractall(tmp_path / "m")
    assert everything(tmp_path / "s") == everything(tmp_path / "m")


@pytest.mark.parametrize("wrap, error", [
    (lambda chunk, n: None, ValueError),
    (lambda chunk, n: chunk.decode("latin-1"), TypeError),
    (lambda chunk, n: chunk + bytes(n), ValueError),
], ids=["none", "str", "more-than-asked"])
def test_a_streams_read_giving_no_bytes_raises(wrap, error):
    with pytest.raises(error):
        sheaf.open(Wrapping(OUT_OF_ORDER, wrap))


# A buffered reader over a pipe that has read ahead (a peek at the count, a first read): the
# archive starts where the file object stands, not where its descriptor has got to.
@pytest.mark.parametrize("look", [
    lambda f: f.peek(2),
    lambda f: f.read(0),
    lambda f: None,
], ids=["peeked", "read-nothing", "untouched"])
def test_a_buffered_pipe_is_read_from_where_the_file_object_stands(tmp_path, look):
    data = archive_bytes(ABC)
    read_end, write_end = os.pipe()
    os.write(write_end, data)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as stream:
        look(stream)
        with sheaf.open(stream) as a:
            assert a.namelist() == sheaf.open_bytes(data).namelist()
            a.extractall(tmp_path / "s")
    sheaf.open_bytes(data).extractall(tmp_path / "m")
    assert everything(tmp_path / "s") == everything(tmp_path / "m")


# Threads reading members of one stream at once: each gets its member's bytes, or OSError where
# another thread's read has passed them; never another member's bytes, never a crash.
def test_threads_reading_one_stream_take_turns():
    count, size = 16, 1 << 18
    data = archive_bytes([(b"m%02d" % i, bytes([i]) * size) for i in range(count)])
    for _ in range(5):
        read_end, write_end = os.pipe()
        writer = threading.Thread(target=lambda: (os.write(write_end, data), os.close(write_end)))
        writer.start()
        results = {}
        with os.fdopen(read_end, "rb", buffering=0) as stream, sheaf.open(stream) as a:
            def read(i):
                try:
                    results[i] = a.read(b"m%02d" % i)
                except OSError as e:
                    results[i] = e.errno
                except Exception as e:  # shown by the assertion below
                    results[i] = e
            readers = [threading.Thread(target=read, args=(i,)) for i in range(count)]
            for t in readers:
                t.start()
            for t in readers:
                t.join()
        writer.join()
        for i, got in results.items():
            assert got == bytes([i]) * size or got == errno.ESPIPE


def test_an_exception_in_a_streams_read_stops_the_call_and_propagates(tmp_path):
    with pytest.raises(RuntimeError, match="the source broke"):
        sheaf.open(ForwardOnly(archive_bytes(ABC), fail_at=10))
    # One member alone, which no other chosen overlaps: the run reads on, into the failure.
    a = sheaf.open(ForwardOnly(OUT_OF_ORDER, chunk=65536, fail_at=70000))
    with pytest.raises(RuntimeError, match="the source broke"):
        a.extractall(tmp_path, members=["late"])
    assert everything(tmp_path) == {}
    # Reading a member the stream has not reached yet: the read's own exception too.
    for read in (lambda a: a.read("late"), lambda a: a.open("late").read()):
        a = sheaf.open(ForwardOnly(OUT_OF_ORDER, chunk=65536, fail_at=70000))
        with pytest.raises(RuntimeError, match="the source broke"):
            read(a)


# seekable() answering any object is taken by its truth, as Python's own code takes it.
@pytest.mark.parametrize("answer, seeks", [(0, False), ("", False), (None, False), (1, True),
                                           ("yes", True)])
def test_seekable_is_taken_by_its_truth(tmp_path, answer, seeks):
    class Answering(io.BytesIO):
        def seekable(self):
            return answer

    with sheaf.open(Answering(archive_bytes(ABC))) as a:
        assert a.namelist() == [n.decode() for n, _ in ABC]
        a.extractall(tmp_path / "s")
    assert everything(tmp_path / "s") == {n.decode(): d for n, d in ABC}


def test_an_empty_name_is_refused_with_its_reason(tmp_path):
    with sheaf.edit(tmp_path / "e.grp", create=True) as e:
        with pytest.raises(sheaf.NameRefused, match="nom vide"):
            e.add_bytes("", b"x")
        e.add_bytes("a", b"1")


# The first member of an archive read from a pipe, read whole and in pieces: from the bytes the
# handle keeps of the stream's start, then on from the stream, as nothing past them was taken.
def test_the_first_member_reads_from_a_pipe():
    first = bytes(range(256)) * 390 + b"end"
    data = archive_bytes([(b"A", first), (b"B", b"b")])
    for piece in (None, 1000):
        child = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        writer = threading.Thread(target=lambda: (child.stdin.write(data), child.stdin.close()))
        writer.start()
        with sheaf.open(child.stdout) as a:
            if piece is None:
                assert a.read("A") == first
            else:
                with a.open("A") as member:
                    got = b"".join(iter(lambda: member.read(piece), b""))
                assert got == first
        writer.join()
        child.stdout.close()
        child.wait()
