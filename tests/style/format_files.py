#!/usr/bin/env python3
"""Formats files whole in the house style (.clang-format, with clang-format-16)
and lists them in format_clean.txt, which the format_check test holds them to.

Usage:
  format_files.py FILE...      formats the files and lists them
  format_files.py --since REV  formats every C or C++ file changed since the
                               commit REV (committed or not, new files too)
                               and lists them
  format_files.py --update     formats nothing, lists what is formatted

Each run also lists every other file that is already formatted, and drops
the lines of listed files that no longer exist (a moved file is listed again
under its new path when it is formatted). Files the style does not cover
(outside src, tests, bench, fuzz and demo, or not C or C++) are refused.

After a round of merges, one command formats what the round touched and
brings the list up to date:
  tests/style/format_files.py --since <the commit main stood at before it>
then build, run the tests and commit the result.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import formatting  # noqa: E402


def changed_since(root, rev):
    def git(*args):
        return subprocess.run(["git", "-C", root] + list(args), check=True, stdout=subprocess.PIPE,
                              text=True).stdout.splitlines()

    names = git("diff", "--name-only", "--diff-filter=d", rev, "--")
    names += git("ls-files", "--others", "--exclude-standard")
    return sorted({n for n in names if formatting.in_scope(n) and os.path.isfile(os.path.join(root, n))})


def main(argv):
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv else 2
    if argv[0] == "--since" and len(argv) == 2:
        files = changed_since(root, argv[1])
    elif argv[0] == "--update" and len(argv) == 1:
        files = []
    elif not argv[0].startswith("-"):
        files = []
        for name in argv:
            rel = os.path.relpath(os.path.abspath(name), root).replace(os.sep, "/")
            if not os.path.isfile(os.path.join(root, rel)):
                print("%s: no such file" % name, file=sys.stderr)
                return 1
            if not formatting.in_scope(rel):
                print("%s: not a C or C++ file under %s" % (name, ", ".join(formatting.ROOTS)), file=sys.stderr)
                return 1
            files.append(rel)
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2

    path = formatting.list_path(root)
    listed, _ = formatting.read_list(path)
    everything = formatting.code_files(root)
    try:
        clang_format = formatting.find_clang_format()
        if files:
            formatting.format_in_place(clang_format, root, files)
        dirty = formatting.unformatted(clang_format, root, everything)
    except formatting.ClangFormatError as e:
        print(e, file=sys.stderr)
        return 1

    present = set(everything)
    for rel in sorted(listed - present):
        print("%s: no such file, dropped from the list" % rel)
    kept = (listed & present) | (present - dirty)
    for rel in sorted(listed & dirty):
        print("%s: listed but not formatted: format it (format_files.py %s)" % (rel, rel))
    added = kept - listed
    formatting.write_list(path, kept)
    print("formatted %d files; %d files listed (%d new)" % (len(files), len(kept), len(added)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
