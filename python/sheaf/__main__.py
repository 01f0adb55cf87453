"""python3 -m sheaf: list, extract, create and test group files, in the shape of
python3 -m zipfile. Status 0 when done, 1 when the module raised (its message on standard
error, no traceback) or a test found an error, 2 for a usage error (argparse's)."""

import argparse
import errno
import os
import sys

import sheaf
from sheaf._archive import _shown
from sheaf._changes import _refuse_other_file


def _test(path):
    # The layout check, as sheaf -t prints its findings, then every member read whole.
    with sheaf.open(path) as a:
        findings = a.check()
        for f in findings:
            print(f.text)
        bad = a.testzip()
    if bad is not None:
        print("The following enclosed file is corrupted: {!r}".format(bad))
    print("Done testing")
    return 1 if bad is not None or any(f.error for f in findings) else 0


def _create(path, files):
    # A group file there is replaced, as zipfile -c replaces a zip; any other file is kept.
    _refuse_other_file(path)
    sheaf.create(path, files, replace=True)
    return 0


def main(args=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m sheaf",
        description="A simple command-line interface for the sheaf module (group files).")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("-l", "--list", metavar="<archive>", help="Show listing of an archive")
    group.add_argument("-e", "--extract", nargs=2, metavar=("<archive>", "<output_dir>"),
                       help="Extract an archive into the target directory")
    group.add_argument("-c", "--create", nargs="+", metavar=("<name>", "<file>"),
                       help="Create an archive from source files (a folder adds the files "
                            "directly inside it)")
    group.add_argument("-t", "--test", metavar="<archive>",
                       help="Test if an archive is valid")
    args = parser.parse_args(args)
    try:
        if sys.stdout is None and (args.list is not None or args.test is not None):
            # Started with standard output closed: print() would drop the listing unsaid.
            raise OSError(errno.EBADF, "standard output is closed")
        if args.test is not None:
            return _test(args.test)
        if args.list is not None:
            with sheaf.open(args.list) as a:
                a.printdir()
            sys.stdout.flush()
            return 0
        if args.extract is not None:
            src, curdir = args.extract
            with sheaf.open(src) as a:
                a.extractall(curdir)
            return 0
        if len(args.create) < 2:
            parser.error("-c needs the archive and at least one file")
        return _create(args.create[0], args.create[1:])
    except BrokenPipeError:
        # The reader went away (| head): nothing more to say, and nothing left to flush.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (sheaf.Error, OSError, KeyError, ValueError) as e:
        # The message may quote a member's name, which may hold a control byte.
        print("python3 -m sheaf: error: %s" % (_shown(str(e)),), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("python3 -m sheaf: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
