#!/usr/bin/env python3
"""The writable mount exercised against a model of its files kept in memory.

Random reads, writes, truncations, creations, removals, renames and mapped reads and writes,
with commits (sheafmount --commit), kills of the mount (SIGKILL, then -o rw,recover) and
unmounts (sheafmount -u) in between; after each, what the mount shows and, after a commit or
an unmount, what the archive holds must be the model. Reproducible from the seed.

Usage: mount_exercise.py SHEAFMOUNT SHEAF SEED OPERATIONS FOLDER
Exits 1, naming the seed and the operation, at the first difference.
"""
import mmap
import os
import random
import signal
import subprocess
import sys
import time

mounter, packer, seed, count, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rng = random.Random(seed)
archive = os.path.join(work, "x.grp")
point = os.path.join(work, "mnt")
names = ["f%d" % k for k in range(8)] + ["long%04d" % k for k in range(4)]
model = {}
server = None
step = 0


def fail(what):
    sys.exit("seed %d, operation %d: %s" % (seed, step, what))


def mount(*options):
    global server
    server = subprocess.Popen([mounter, "-f", "-o", ",".join(("rw",) + options), archive, point],
                              stderr=subprocess.PIPE)
    for _ in range(200):
        if os.path.ismount(point):
            return
        if server.poll() is not None:
            fail("not mounted: %s" % server.stderr.read().decode())
        time.sleep(0.02)
    fail("not mounted in time")


def shown():
    return sorted(os.listdir(point))


def check_mount():
    if shown() != sorted(model):
        fail("the folder shows %s, the model %s" % (shown(), sorted(model)))
    for name, data in model.items():
        with open(os.path.join(point, name), "rb") as f:
            if f.read() != bytes(data):
                fail("%s differs from the model" % name)


def check_archive():
    listed = subprocess.run([packer, "-t", archive], capture_output=True, check=True).stdout.split()
    if sorted(n.decode() for n in listed) != sorted(model):
        fail("the archive holds %s, the model %s" % (listed, sorted(model)))
    for name, data in model.items():
        got = subprocess.run([packer, "-xO", archive, name], capture_output=True, check=True).stdout
        if got != bytes(data):
            fail("%s in the archive differs from the model" % name)


def path(name):
    return os.path.join(point, name)


def some_file():
    return rng.choice(sorted(model)) if model else None


def write():
    name = rng.choice(names)
    data = model.setdefault(name, bytearray())
    at = rng.randrange(0, len(data) + 5000)
    piece = rng.randbytes(rng.randrange(1, 20000))
    with open(path(name), "r+b" if os.path.exists(path(name)) else "w+b") as f:
        f.seek(at)
        f.write(piece)
    if at > len(data):
        data.extend(bytes(at - len(data)))
    data[at:at + len(piece)] = piece


def truncate():
    name = some_file()
    if name:
        size = rng.randrange(0, len(model[name]) + 3000)
        os.truncate(path(name), size)
        data = model[name]
        del data[size:]
        data.extend(bytes(size - len(data)))


def read():
    name = some_file()
    if name:
        data = model[name]
        at = rng.randrange(0, len(data) + 1)
        n = rng.randrange(0, 30000)
        with open(path(name), "rb") as f:
            f.seek(at)
            if f.read(n) != bytes(data[at:at + n]):
                fail("a read of %s at %d differs" % (name, at))


def rename():
    name = some_file()
    if name:
        to = rng.choice(names)
        os.rename(path(name), path(to))
        model[to] = model.pop(name)


def remove():
    name = some_file()
    if name:
        os.unlink(path(name))
        del model[name]


def mapped():
    name = some_file()
    if not name or not model[name]:
        return
    data = model[name]
    with open(path(name), "r+b") as f, mmap.mmap(f.fileno(), len(data)) as m:
        at = rng.randrange(0, len(data))
        n = min(rng.randrange(1, 5000), len(data) - at)
        if m[at:at + n] != bytes(data[at:at + n]):
            fail("a mapped read of %s at %d differs" % (name, at))
        piece = rng.randbytes(n)
        m[at:at + n] = piece
        m.flush()
    data[at:at + n] = piece


# What may take long, a commit above all, has this long: a hang fails the run, naming where.
patience = 120


def ended():
    try:
        server.wait(timeout=patience)
    except subprocess.TimeoutExpired:
        fail("the mount has not ended")


def commit():
    done = subprocess.run([mounter, "--commit", point], capture_output=True, timeout=patience)
    if done.returncode != 0:
        fail("--commit: %s" % done.stderr.decode())
    check_archive()


def kill():
    server.send_signal(signal.SIGKILL)
    ended()
    # Lazily: another program that syncs every file system may hold the dead mount a while.
    subprocess.run(["fusermount3", "-uz", point], stderr=subprocess.DEVNULL)
    mount("recover")
    check_mount()


def unmount():
    done = subprocess.run([mounter, "-u", point], capture_output=True, timeout=patience)
    if done.returncode != 0:
        fail("-u: %s" % done.stderr.decode())
    ended()
    check_archive()
    mount()


operations = [(write, 30), (truncate, 8), (read, 20), (rename, 8), (remove, 5), (mapped, 10),
              (commit, 2), (kill, 1), (unmount, 1)]
chosen = [op for op, weight in operations for _ in range(weight)]
os.makedirs(point, exist_ok=True)
with open(os.path.join(work, "seed0"), "wb") as f:
    f.write(b"first")
subprocess.run([packer, "-c", archive, os.path.join(work, "seed0")], check=True,
               stdout=subprocess.DEVNULL)
model["seed0"] = bytearray(b"first")
mount()
try:
    for step in range(count):
        rng.choice(chosen)()
        if step % 50 == 0:
            check_mount()
    check_mount()
    done = subprocess.run([mounter, "-u", point], capture_output=True, timeout=patience)
    if done.returncode != 0:
        fail("-u at the end: %s" % done.stderr.decode())
    ended()
    server = None
    check_archive()
finally:
    if server and server.poll() is None:
        subprocess.run(["fusermount3", "-uz", point], stderr=subprocess.DEVNULL)
        server.kill()
        server.wait()
print("seed %d: %d operations, as the model" % (seed, count))
