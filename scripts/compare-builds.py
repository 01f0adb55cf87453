#!/usr/bin/env python3
"""Runs two builds of the tools over the same random archives and command lines and says where
they differ: standard output, standard error, status and every file left.

    python3 scripts/compare-builds.py OLD_BUILD NEW_BUILD [--cases N] [--seed S] [--wine]

OLD_BUILD and NEW_BUILD are build folders holding `sheaf` and `unsheaf` (with --wine, the
`.exe` programs, run under wine). Each archive is made here from a seed: well formed, cut,
overlapping, wrapped, without a sentinel, with long, empty, spaced or hostile names. Each
command runs in a fresh folder of its own, from the file and, where the mode takes one, from a
pipe. Prints one line a difference and a closing count; exits 1 if anything differed.
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SENTINEL = b"!SENTINEL!"


def entry(name, offset):
    field = name[:13].ljust(13, b"\0")
    return field + b"\0" + struct.pack("<I", offset & 0xFFFFFFFF) + b"\0\0\0\0"


def archive(rng):
    """One archive: the members' names and sizes drawn, then a few ways to damage it."""
    count = rng.choice([0, 1, 2, 3, 5, 8, 20])
    names = []
    for i in range(count):
        kind = rng.random()
        if kind < 0.6:
            stem = "".join(rng.choice("abcdefghXYZ019_") for _ in range(rng.randint(1, 8)))
            name = (stem + rng.choice(["", ".txt", ".BIN", ".dat"])).encode()[:12]
        elif kind < 0.7:
            name = rng.choice([b"..", b"../x", b"a/b", b"CON", b"nul.txt", b"C:x", b"\\x"])
        elif kind < 0.8:
            name = bytes(rng.randint(0x21, 0xFF) for _ in range(rng.randint(1, 12)))
        elif kind < 0.9:
            name = names[-1] if names else b"same"
        else:
            name = b"long" * rng.randint(4, 6)
        names.append(name)
    sizes = [rng.choice([0, 1, 7, 100, 4096, 70000]) for _ in names]
    header = 2 + 22 * (count + 1)
    offsets, at = [], header
    for size in sizes:
        offsets.append(at)
        at += size
    end = at
    damage = rng.random()
    if damage < 0.15 and count >= 2:
        # an overlap: one member's offset moved back into the one before
        i = rng.randrange(1, count)
        offsets[i] = max(header, offsets[i] - rng.randint(1, 50))
    elif damage < 0.25 and count >= 2:
        # a wrapped size: a later offset below an earlier one
        i = rng.randrange(1, count)
        offsets[i], offsets[i - 1] = offsets[i - 1], offsets[i]
    directory = struct.pack("<H", count + 1)
    for name, offset in zip(names, offsets):
        directory += entry(name, offset)
    sentinel = SENTINEL if rng.random() > 0.1 else b"NOSENTINEL"
    directory += entry(sentinel, end)
    data = bytes(rng.getrandbits(8) for _ in range(min(end - header, 256))) * (
        (end - header) // 256 + 1)
    data = data[: end - header]
    whole = directory + data
    if rng.random() < 0.15 and len(whole) > 10:
        whole = whole[: rng.randrange(2, len(whole))]  # cut
    if rng.random() < 0.05:
        whole = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 300)))  # not an archive
    return whole, [n for n in names if n]


def commands(rng, names):
    """The command lines run on one archive; {A} is the archive, '-' reads it from a pipe."""
    chosen = [os.fsdecode(n) for n in rng.sample(names, min(len(names), 2))] if names else []
    rows = [
        ["unsheaf", "{A}"], ["unsheaf", "{A}", "/L"],
        ["sheaf", "-t", "{A}"], ["sheaf", "-tv", "{A}"], ["sheaf", "--check", "{A}"],
        ["sheaf", "--check", "-v", "{A}"], ["sheaf", "-x", "{A}"], ["sheaf", "-xv", "{A}"],
        ["sheaf", "-xO", "{A}"], ["sheaf", "-x", "--overlap", "{A}"], ["sheaf", "-xk", "{A}"],
        ["sheaf", "-x", "--exclude=*.txt", "{A}"], ["sheaf", "-x", "{A}"] + chosen,
        ["sheaf", "-t", "{A}", "absent", "*"], ["sheaf", "-x", "--ignore-case", "{A}", "A*"],
        ["sheaf", "-d", "{A}"] + chosen[:1], ["sheaf", "-u", "{A}", "new.txt"],
    ]
    piped = []
    for row in rows:
        if row[0] == "sheaf" and row[1] in ("-t", "-tv", "--check", "-x", "-xv", "-xO"):
            piped.append([part if part != "{A}" else "-" for part in row])
    return rows, piped


def files_in(folder):
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[relative] = "link"
            else:
                with open(path, "rb") as f:
                    found[relative] = hashlib.sha256(f.read()).hexdigest()[:16]
    return found


def run(build, row, archive_bytes, piped, wine):
    work = tempfile.mkdtemp(prefix="compare-")
    try:
        with open(os.path.join(work, "g.grp"), "wb") as f:
            f.write(archive_bytes)
        with open(os.path.join(work, "new.txt"), "wb") as f:
            f.write(b"new member\n")
        program = os.path.join(build, row[0] + (".exe" if wine else ""))
        argv = ([("wine")] if wine else []) + [program] + [
            "g.grp" if part == "{A}" else part for part in row[1:]]
        stdin = subprocess.PIPE if piped else subprocess.DEVNULL
        done = subprocess.run(argv, cwd=work, input=archive_bytes if piped else None,
                              stdin=None if piped else stdin, capture_output=True, timeout=60)
        return (done.stdout, done.stderr, done.returncode, files_in(work))
    finally:
        shutil.rmtree(work, ignore_errors=True)


WRITE_FAILURE = re.compile(rb"^(Erreur d'ecriture du fichier .*?) : [^\n]* !!!$", re.M)


def without_write_reasons(result):
    output, errors, status, files = result
    return (WRITE_FAILURE.sub(rb"\1 !!!", output), WRITE_FAILURE.sub(rb"\1 !!!", errors), status,
            files)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--cases", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--drop-write-reasons", action="store_true",
                        help="compare \"Erreur d'ecriture du fichier X : REASON !!!\" as the line "
                        "without its reason, for builds on either side of the reasons' coming")
    options = parser.parse_args()
    rng = random.Random(options.seed)
    ran = differed = 0
    for case in range(options.cases):
        archive_bytes, names = archive(rng)
        rows, piped_rows = commands(rng, names)
        for row, piped in [(r, False) for r in rows] + [(r, True) for r in piped_rows]:
            old = run(options.old, row, archive_bytes, piped, options.wine)
            new = run(options.new, row, archive_bytes, piped, options.wine)
            ran += 1
            if options.drop_write_reasons:
                old, new = without_write_reasons(old), without_write_reasons(new)
            if old != new:
                differed += 1
                parts = [what for what, a, b in zip(("output", "errors", "status", "files"),
                                                    old, new) if a != b]
                print(f"case {case} seed {options.seed}: {' '.join(row)}"
                      f"{' (pipe)' if piped else ''}: {', '.join(parts)} differ")
                for what, a, b in zip(("output", "errors", "status", "files"), old, new):
                    if a != b:
                        print(f"  old {what}: {a!r:.300}\n  new {what}: {b!r:.300}")
    print(f"{ran} runs over {options.cases} archives, {differed} differed")
    return 1 if differed else 0


if __name__ == "__main__":
    sys.exit(main())
