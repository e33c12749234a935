#!/usr/bin/env python3
"""Runs check_headers.py on small made-up trees with a compile_commands.json
of their own: a header that needs what its includer included first must
fail the check, even where the header parsed before it by the same run of
the compiler included it, as must a test header no unit includes; the headers of a
part the tree does not build are left out. Checked in parts, each header
falls to exactly one part, and its fault fails that part.

Usage: check_headers_test.py <C++ compiler> [<check_headers.py>]
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import made_up_trees  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
COMPILER = sys.argv[1] if len(sys.argv) > 1 else "c++"
SCRIPT = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "check_headers.py")

# A sound tree: a folder of src/ with its library, a test unit that includes
# a header of the tests, and a benchmark header of a part the tree does not
# build, which nothing includes.
SOUND = {
    "src/foundation/Clock.h": "#pragma once\n#include <cstddef>\ninline std::size_t ticks() { return 1; }\n",
    "src/foundation/Clock.cpp": '#include "Clock.h"\n',
    "tests/support/Helper.h": '#pragma once\n#include <string>\ninline std::string hi() { return "hi"; }\n',
    "tests/a/ATest.cpp": '#include "support/Helper.h"\n#include "Clock.h"\n',
    "bench/Bench.h": "#pragma once\nstd::string notChecked();\n",
}
FOLDERS = "foundation zuv_foundation\nunbuilt bench\n"

# (what is wrong, changes to the sound tree, a line the check must print)
FAULTS = [
    ("a header of src/ that needs an include it lacks",
     {"src/foundation/Clock.h": "#pragma once\ninline std::size_t ticks() { return 1; }\n"},
     "src/foundation/Clock.h does not compile on its own:"),
    ("a header of the tests that needs an include it lacks",
     {"tests/support/Helper.h": '#pragma once\ninline std::string hi() { return "hi"; }\n'},
     "tests/support/Helper.h does not compile on its own:"),
    ("a header of the tests that no unit includes",
     {"tests/support/Orphan.h": "#pragma once\n"},
     "tests/support/Orphan.h: included by no unit of the build (remove it if nothing uses it)"),
    ("a header that needs what the header parsed before it by the same compiler run included",
     {"src/foundation/Before.h": "#pragma once\n#include <cstddef>\ninline std::size_t before() { return 0; }\n",
      "src/foundation/Clock.h": "#pragma once\ninline std::size_t ticks() { return 1; }\n"},
     "src/foundation/Clock.h does not compile on its own:"),
]


def run(files, *options):
    with tempfile.TemporaryDirectory() as root:
        made_up_trees.write_tree(root, files)
        build = os.path.join(root, "build")
        os.makedirs(build)

        def unit(source, target, includes):
            path = os.path.join(root, source)
            command = [COMPILER, "-std=c++20"] + ["-I" + os.path.join(root, i) for i in includes]
            command += ["-o", "CMakeFiles/%s.dir/%s.o" % (target, os.path.basename(source)), "-c", path]
            return {"directory": build, "command": " ".join(command), "file": path}

        commands = [
            unit("src/foundation/Clock.cpp", "zuv_foundation", ["src/foundation"]),
            unit("tests/a/ATest.cpp", "a_test", ["tests", "src/foundation"]),
        ]
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump(commands, f)
        with open(os.path.join(build, "folders.txt"), "w") as f:
            f.write(FOLDERS)
        done = subprocess.run([sys.executable, SCRIPT] + list(options) + [os.path.join(build, "folders.txt"),
                               os.path.join(build, "compile_commands.json"), root],
                              capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def parts_case():
    """What goes wrong when the faulty tree is checked in three parts: every
    header compiled or faulted in exactly one part, the fault in one part
    alone, which fails and no other."""
    files = dict(SOUND)
    for changes in (FAULTS[0][1], FAULTS[1][1]):
        files.update(changes)
    files["src/foundation/Calendar.h"] = "#pragma once\n#include <string>\nstd::string today();\n"
    expected = [FAULTS[0][2], FAULTS[1][2]]
    counted = 0
    failed = []
    for part in (1, 2, 3):
        code, out = run(files, "--part", "%d/3" % part)
        lines = out.splitlines()
        compiled = [int(line.split()[0]) for line in lines if "compiled on their own (part %d of 3)" % part in line]
        faults = [line for line in lines if line in expected]
        if len(compiled) != 1 or code != (1 if faults else 0):
            return "part %d of 3: exit %d\n%s" % (part, code, out)
        counted += compiled[0]
        failed += faults
    if counted != 3 or sorted(failed) != sorted(expected):
        return "the parts checked %d of 3 headers and told the faults %s" % (counted, failed)
    return None


def main():
    failures = []
    code, out = run(SOUND)
    if code != 0 or "2 headers compiled on their own" not in out:
        failures.append("the sound tree: exit %d\n%s" % (code, out))
    for options in (["--part", "0/2"], ["--part", "3/2"], ["--part", "x"]):
        code, out = run(SOUND, *options)
        if code != 2:
            failures.append("the options %s: exit %d, expected 2\n%s" % (" ".join(options), code, out))
    fault = parts_case()
    if fault:
        failures.append(fault)
    return made_up_trees.judge(failures, 5, FAULTS, run, SOUND)


if __name__ == "__main__":
    sys.exit(main())
