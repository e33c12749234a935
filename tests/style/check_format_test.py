#!/usr/bin/env python3
"""Runs check_format.py on small made-up trees: each fault it exists to
catch must fail the check, and a sound tree must pass.

Usage: check_format_test.py [<check_format.py>]
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import made_up_trees  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "check_format.py")
STYLE = os.path.join(HERE, "..", "..", ".clang-format")

FORMATTED = "int f() {\n    return 1;\n}\n"
UNFORMATTED = "int  f( ){return 1;}\n"
TABLE = "src/overlays/effectlib/Fonts.cpp"
LIST = "tests/style/unformatted.txt"
LISTED = "# comment\n%s written by a script\n" % TABLE

# A sound tree: formatted files in two roots, one file the list lets off.
SOUND = {
    "src/a/Good.cpp": FORMATTED,
    "tests/a/Good.h": "#pragma once\n",
    TABLE: UNFORMATTED,
    LIST: LISTED,
}

# (what is wrong, changes to the sound tree (None removes a file), a line the check must print)
FAULTS = [
    ("a new file that is not formatted",
     {"bench/New.cpp": UNFORMATTED},
     "bench/New.cpp: not formatted; tests/style/format_files.py bench/New.cpp formats it"),
    ("a new C file deep in a root",
     {"fuzz/a/b/new.c": UNFORMATTED},
     "fuzz/a/b/new.c: not formatted; tests/style/format_files.py fuzz/a/b/new.c formats it"),
    ("a file taken off the list while not formatted",
     {LIST: "# comment\n"},
     "%s: not formatted; tests/style/format_files.py %s formats it" % (TABLE, TABLE)),
    ("a listed file that is formatted",
     {TABLE: FORMATTED},
     "%s: formatted, yet listed in unformatted.txt: drop its line" % TABLE),
    ("a listed file that is gone",
     {TABLE: None},
     "%s: listed in unformatted.txt but no such file: drop its line" % TABLE),
    ("a file added to the list",
     {"src/a/New.cpp": UNFORMATTED, LIST: LISTED + "src/a/New.cpp written by hand\n"},
     "src/a/New.cpp: listed in unformatted.txt, which only shrinks: format it (tests/style/format_files.py src/a/New.cpp)"),
    ("a file the list lets off without a reason",
     {LIST: TABLE + "\n"},
     "%s: listed in unformatted.txt without the reason it stays unformatted" % TABLE),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        shutil.copy(STYLE, os.path.join(root, ".clang-format"))
        made_up_trees.write_tree(root, files)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def main():
    failures = []
    code, out = run(SOUND)
    if code != 0 or "2 files formatted, 1 left unformatted" not in out:
        failures.append("the sound tree: exit %d\n%s" % (code, out))
    return made_up_trees.judge(failures, 1, FAULTS, run, SOUND)


if __name__ == "__main__":
    sys.exit(main())
