"""What the tests of the tree checks share: they write small made-up trees,
run a check on each, and expect every fault to fail the check with its line.
"""
import os


def write_tree(root, files):
    """Writes files (a path below root to its text) under root; a text of
    None leaves the file out."""
    for rel, text in files.items():
        if text is None:
            continue
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def judge(failures, others, faults, run, sound):
    """Runs each fault, the sound tree with its changes (what is wrong,
    changes, the line the check must print, then any further arguments of
    run), and expects exit 1 and that line. Prints what went wrong beside
    the failures of the other cases already run and gives the exit status."""
    for what, changes, expected, *args in faults:
        files = dict(sound)
        files.update(changes)
        code, out = run(files, *args)
        if code != 1 or expected not in out.splitlines():
            failures.append("%s: exit %d, expected the line\n  %s\ngot\n%s" % (what, code, expected, out))
    for failure in failures:
        print(failure)
    print("%d of %d cases wrong" % (len(failures), len(faults) + others))
    return 1 if failures else 0
