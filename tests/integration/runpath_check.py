#!/usr/bin/python3
"""The programs, the core library and the plug-ins of a build tree find
their libraries beside them and nowhere else: every runpath entry that
readelf shows is $ORIGIN or an absolute directory. An empty entry (as in
"$ORIGIN:") has the loader search the working directory, so a daemon or a
tool started elsewhere could load a library of that directory instead.

Usage: runpath_check.py <build directory>
"""
import os
import re
import subprocess
import sys


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def runpaths(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", out)


def main():
    runtime = os.path.join(sys.argv[1], "src")
    checked = 0
    faults = []
    for name in sorted(os.listdir(runtime)):
        path = os.path.join(runtime, name)
        if not os.path.isfile(path) or not is_elf(path):
            continue
        checked += 1
        for value in runpaths(path):
            for entry in value.split(":"):
                if not (entry.startswith("$ORIGIN") or entry.startswith("/")):
                    faults.append(f"{path}: runpath [{value}] has the entry '{entry}'")
    if checked == 0:
        faults.append(f"no program or library in {runtime}")
    for fault in faults:
        print(fault)
    print(f"{checked} programs and libraries checked")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
