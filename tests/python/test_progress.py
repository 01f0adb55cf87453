"""progress= on the long calls: called with (done, total) in bytes, never going down, ending at
the total; an exception in it stops the call, leaves nothing half-written and the lock released,
and comes out as itself, from a call run in this thread or in the module's worker thread."""

import os

import pytest

import sheaf
from test_sheaf import archive_bytes, child

# Three members: a short job, run in the calling thread. Forty: one for the worker thread.
FEW = [(b"a", b"AA"), (b"b", b"BBB"), (b"c", b"C" * 1000)]
MANY = [(b"m%02d" % i, b"%02d" % i * 50) for i in range(40)]


class Stop(Exception):
    pass


def calls_in_order(calls, total):
    """Whether the calls never go down, keep one total, and end at it."""
    return (calls[-1] == (total, total) and all(t == total for _, t in calls)
            and all(a[0] <= b[0] for a, b in zip(calls, calls[1:])))


@pytest.mark.parametrize("members", [FEW, MANY], ids=["few", "many"])
def test_extractall_tells_each_member_done(tmp_path, members):
    path = tmp_path / "a.grp"
    path.write_bytes(archive_bytes(members))
    calls = []
    with sheaf.open(path) as a:
        a.extractall(tmp_path / "out", progress=lambda done, total: calls.append((done, total)))
    assert len(calls) >= len(members)
    assert calls_in_order(calls, sum(len(d) for _, d in members))


def test_extractall_of_chosen_members_counts_their_bytes(tmp_path):
    path = tmp_path / "a.grp"
    path.write_bytes(archive_bytes(FEW))
    calls = []
    with sheaf.open(path) as a:
        a.extractall(tmp_path / "out", members=["c"], progress=lambda *c: calls.append(c))
    assert calls == [(1000, 1000)]


@pytest.mark.parametrize("members", [FEW, MANY], ids=["few", "many"])
def test_an_exception_in_progress_stops_extractall_and_comes_out_as_itself(tmp_path, members):
    path = tmp_path / "a.grp"
    path.write_bytes(archive_bytes(members))
    raised = Stop("enough")

    def stop_at_second(done, total):
        if done > len(members[0][1]):
            raise raised

    with sheaf.open(path) as a:
        with pytest.raises(Stop) as caught:
            a.extractall(tmp_path / "out", progress=stop_at_second)
        assert caught.value is raised
        # The first member whole, the second too (its end was told), nothing more or in part.
        assert sorted(os.listdir(tmp_path / "out")) == [m[0].decode() for m in members[:2]]
        for name, data in members[:2]:
            assert (tmp_path / "out" / name.decode()).read_bytes() == data
        # The archive is still open and reads as before.
        assert a.read(members[-1][0].decode()) == members[-1][1]


@pytest.mark.parametrize("members", [FEW, MANY], ids=["few", "many"])
def test_commit_tells_the_new_archives_bytes(tmp_path, members):
    path = tmp_path / "a.grp"
    path.write_bytes(archive_bytes(members))
    calls = []
    with sheaf.edit(path) as e:
        e.add_bytes("z", b"zz")
        e.commit(progress=lambda *c: calls.append(c))
    assert path.read_bytes() == archive_bytes(members + [(b"z", b"zz")])
    assert len(calls) == len(members) + 1
    assert calls_in_order(calls, path.stat().st_size)


@pytest.mark.parametrize("members", [FEW, MANY], ids=["few", "many"])
def test_an_exception_in_progress_stops_the_commit_leaving_the_archive_as_it_was(tmp_path,
                                                                                 members):
    path = tmp_path / "a.grp"
    before = archive_bytes(members)
    path.write_bytes(before)
    raised = KeyboardInterrupt()

    def stop(done, total):
        raise raised

    e = sheaf.edit(path)
    e.add_bytes("z", b"zz")
    with pytest.raises(KeyboardInterrupt) as caught:
        e.commit(progress=stop)
    assert caught.value is raised
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["a.grp"]  # nothing left aside
    with pytest.raises(ValueError):
        e.commit()  # the change ended with the stop
    sheaf.edit(path, wait=False).discard()  # the lock released


def test_check_tells_once_at_its_end(tmp_path):
    path = tmp_path / "a.grp"
    path.write_bytes(archive_bytes(FEW))
    size = path.stat().st_size
    calls = []
    assert sheaf.check(path, progress=lambda *c: calls.append(c)) == []
    with sheaf.open(path) as a:
        assert a.check(progress=lambda *c: calls.append(c)) == []
    assert calls == [(size, size), (size, size)]
    with pytest.raises(Stop):
        sheaf.check(path, progress=lambda *c: (_ for _ in ()).throw(Stop()))


def test_progress_none_is_no_progress(tmp_path):
    path = tmp_path / "a.grp"
    path.write_bytes(archive_bytes(FEW))
    with sheaf.open(path) as a:
        assert len(a.extractall(tmp_path / "out", progress=None)) == 3
        assert a.check(progress=None) == []
    with sheaf.edit(path) as e:
        e.remove("a")
        e.commit(progress=None)
    assert path.read_bytes() == archive_bytes(FEW[1:])


@pytest.mark.parametrize("members", [FEW, MANY], ids=["few", "many"])
def test_a_progress_that_closes_the_archive_raises_rather_than_hangs(tmp_path, members):
    path = tmp_path / "a.grp"
    path.write_bytes(archive_bytes(members))
    a = sheaf.open(path)
    with pytest.raises(RuntimeError, match="close"):
        a.extractall(tmp_path / "out", progress=lambda *c: a.close())
    assert len(os.listdir(tmp_path / "out")) == 1  # the first member, whole
    a.close()


@pytest.mark.parametrize("members", [FEW, MANY], ids=["few", "many"])
def test_a_progress_that_ends_the_change_raises_rather_than_hangs(tmp_path, members):
    path = tmp_path / "a.grp"
    before = archive_bytes(members)
    path.write_bytes(before)
    e = sheaf.edit(path)
    e.add_bytes("z", b"zz")
    with pytest.raises(RuntimeError, match="change"):
        e.commit(progress=lambda *c: e.discard())
    assert path.read_bytes() == before
    sheaf.edit(path, wait=False).discard()


@pytest.mark.parametrize(
    "call",
    [
        lambda a, e, path, out: a.extractall(out, progress=5),
        lambda a, e, path, out: e.commit(progress="not callable"),
        lambda a, e, path, out: a.check(progress=1),
        lambda a, e, path, out: sheaf.check(path, progress=[]),
    ],
    ids=["extractall", "commit", "check", "check-path"],
)
def test_a_progress_that_is_not_callable_is_refused_before_anything(tmp_path, call):
    path = tmp_path / "a.grp"
    before = archive_bytes(FEW)
    path.write_bytes(before)
    with sheaf.open(path) as a:
        e = sheaf.edit(path)
        e.add_bytes("z", b"zz")
        with pytest.raises(TypeError, match="progress"):
            call(a, e, path, tmp_path / "out")
        e.discard()
    assert not (tmp_path / "out").exists()
    assert path.read_bytes() == before


def test_many_small_members_reach_the_callable_at_most_once_a_thousandth(tmp_path):
    members = [(b"s%04d" % i, b"x") for i in range(5000)]
    path = tmp_path / "a.grp"
    path.write_bytes(archive_bytes(members))
    calls = []
    with sheaf.open(path) as a:
        a.extractall(tmp_path / "out", progress=lambda *c: calls.append(c))
    assert 900 <= len(calls) <= 1001
    assert calls[0] == (1, 5000) and calls_in_order(calls, 5000)
    assert len(os.listdir(tmp_path / "out")) == 5000


# A progress callable that reads the stream it is called from would wait for the call it is
# inside: it raises RuntimeError instead, from the calling thread (few) or the worker (many).
# Run in a child, so that a wait for ever fails the test rather than hangs it.
@pytest.mark.parametrize("members", [FEW, MANY], ids=["few", "many"])
@pytest.mark.parametrize(
    "inside",
    ["a.read(NAME)", "a.open(NAME).read()", "a.check()", "a.extractall(OUT + '2')"],
    ids=["read", "open-read", "check", "extractall"],
)
def test_a_progress_that_reads_its_own_stream_raises_rather_than_hangs(tmp_path, members, inside):
    path = tmp_path / "a.grp"
    path.write_bytes(archive_bytes(members))
    done = child(
        "import subprocess, sys, sheaf\n"
        "NAME, OUT = sys.argv[2], sys.argv[3]\n"
        "a = sheaf.open(subprocess.Popen(['cat', sys.argv[1]], stdout=subprocess.PIPE).stdout)\n"
        "try:\n"
        f"    a.extractall(OUT, progress=lambda *c: {inside})\n"
        "except RuntimeError as e:\n"
        "    print(e)\n", path, members[-1][0].decode(), tmp_path / "out", timeout=30)
    assert done.returncode == 0 and done.stderr == b""
    assert b"wait for ever" in done.stdout
    assert len(os.listdir(tmp_path / "out")) <= 1  # at most the first member, whole
