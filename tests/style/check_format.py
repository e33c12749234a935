#!/usr/bin/env python3
"""Holds the files named in format_clean.txt to the house style
(.clang-format): each must exist and be formatted, so no file slips back.
Files join the list as they are touched, through format_files.py (see its
usage); the list only grows.

Usage: check_format.py [<source root>]   (defaults to the repository of this script)
Exit status 0 when clean; 1 with one line per fault.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import formatting  # noqa: E402


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(os.path.join(here, "..", ".."))
    listed, faults = formatting.read_list(formatting.list_path(root))
    present = []
    for rel in sorted(listed):
        if not formatting.in_scope(rel):
            faults.append("%s: listed in %s but not a C or C++ file under %s"
                          % (rel, formatting.LIST_NAME, ", ".join(formatting.ROOTS)))
        elif not os.path.isfile(os.path.join(root, rel)):
            faults.append("%s: listed in %s but no such file (moved or removed? rename or drop its line)"
                          % (rel, formatting.LIST_NAME))
        else:
            present.append(rel)
    try:
        dirty = formatting.unformatted(formatting.find_clang_format(), root, present)
    except formatting.ClangFormatError as e:
        print(e)
        return 1
    for rel in sorted(dirty):
        faults.append("%s: not formatted; tests/style/format_files.py %s formats it" % (rel, rel))

    print("%d listed files formatted" % (len(present) - len(dirty)))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
