#!/usr/bin/env python3
"""Holds every C and C++ file under src, tests, bench, fuzz and demo to the
house style (.clang-format), a new file as much as an old one. The only
files let off are those in unformatted.txt, each with the reason it stays
as it is; that list can only shrink:

- an entry must be one of LEFT_UNFORMATTED below, the files that stayed
  unformatted when the whole tree was formatted; no other file may join it;
- an entry must give its reason;
- an entry whose file is formatted now, or gone, must be dropped.

Usage: check_format.py [<source root>]   (defaults to the repository of this script)
Exit status 0 when clean; 1 with one line per fault.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import formatting  # noqa: E402

# Never add to this set: a new file is formatted (format_files.py), and a
# file taken off the list is never put back.
LEFT_UNFORMATTED = {
    "src/overlays/effectlib/Fonts.cpp",
    "src/overlays/effectlib/GradientPalettes.cpp",
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(os.path.join(here, "..", ".."))
    name = formatting.LIST_NAME
    listed, faults = formatting.read_list(formatting.list_path(root))
    files = formatting.code_files(root)
    present = set(files)
    exempt = set()
    for rel, reason in sorted(listed.items()):
        if rel not in LEFT_UNFORMATTED:
            faults.append("%s: listed in %s, which only shrinks: format it (tests/style/format_files.py %s)"
                          % (rel, name, rel))
        elif not reason:
            faults.append("%s: listed in %s without the reason it stays unformatted" % (rel, name))
        elif rel not in present:
            faults.append("%s: listed in %s but no such file: drop its line" % (rel, name))
        else:
            exempt.add(rel)
    try:
        dirty = formatting.unformatted(formatting.find_clang_format(), root, files)
    except formatting.ClangFormatError as e:
        print(e)
        return 1
    for rel in sorted(dirty - exempt):
        faults.append("%s: not formatted; tests/style/format_files.py %s formats it" % (rel, rel))
    for rel in sorted(exempt - dirty):
        faults.append("%s: formatted, yet listed in %s: drop its line" % (rel, name))

    print("%d files formatted, %d left unformatted as %s lists" % (len(files) - len(dirty), len(dirty & exempt), name))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
