#!/usr/bin/env python3
"""Formats files whole in the house style (.clang-format, with clang-format-16),
which the format_check test holds every C and C++ file to.

Usage:
  format_files.py FILE...      formats the files
  format_files.py --since REV  formats every C or C++ file changed since the
                               commit REV (committed or not, new files too)

Files the style does not cover (outside src, tests, bench, fuzz and demo, or
not C or C++) are refused. --since leaves alone the files unformatted.txt
lets off; named on the command line, such a file is formatted, and its line
in that list must then go.

After a round of merges, one command formats what the round touched:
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
    listed, _ = formatting.read_list(formatting.list_path(root))
    if argv[0] == "--since" and len(argv) == 2:
        files = []
        for rel in changed_since(root, argv[1]):
            if rel in listed:
                print("%s: left as it is (%s: %s)" % (rel, formatting.LIST_NAME, listed[rel]))
            else:
                files.append(rel)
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

    try:
        clang_format = formatting.find_clang_format()
        dirty = formatting.unformatted(clang_format, root, files)
        formatting.format_in_place(clang_format, root, sorted(dirty))
    except formatting.ClangFormatError as e:
        print(e, file=sys.stderr)
        return 1
    for rel in sorted(dirty):
        print("%s: formatted" % rel)
        if rel in listed:
            print("%s: now drop its line from tests/style/%s" % (rel, formatting.LIST_NAME))
    if files:
        print("formatted %d of %d files; the others were formatted already" % (len(dirty), len(files)))
    else:
        print("no file to format")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
