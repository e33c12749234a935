"""What check_format.py and format_files.py share: which files the house
style covers, the list of those that keep it, and clang-format runs."""
import concurrent.futures
import os
import re
import shutil
import subprocess

# The one version whose output the list was made with: another version
# formats some constructs differently.
CLANG_FORMAT = "clang-format-16"
LIST_NAME = "format_clean.txt"
ROOTS = ("src", "tests", "bench", "fuzz", "demo")
SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
# clang-format is slow to start and quick per file: a few calls of many files.
BATCH = 64
DIAGNOSTIC = re.compile(r"^(.+?):\d+:\d+: (?:error|warning): ")
LIST_HEAD = """\
# Files that keep the house style (.clang-format); the format_check test
# fails when one of them is not formatted, or when a formatted file is not
# here. Kept by tests/style/format_files.py: do not edit by hand.
"""


class ClangFormatError(Exception):
    pass


def find_clang_format():
    path = shutil.which(CLANG_FORMAT)
    if not path:
        raise ClangFormatError("%s not found on the path (setup.sh installs it)" % CLANG_FORMAT)
    return path


def list_path(root):
    return os.path.join(root, "tests", "style", LIST_NAME)


def in_scope(rel):
    return rel.split("/", 1)[0] in ROOTS and rel.endswith(SUFFIXES)


def code_files(root):
    """The C and C++ files the house style covers, relative to root, sorted."""
    found = []
    for top in ROOTS:
        for dirpath, dirnames, names in os.walk(os.path.join(root, top)):
            dirnames[:] = [d for d in dirnames if not d.startswith(".")]
            for name in names:
                if name.endswith(SUFFIXES):
                    found.append(os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    return sorted(found)


def read_list(path):
    """The listed files and the faults of the list itself."""
    listed = set()
    faults = []
    if not os.path.exists(path):
        return listed, faults
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line in listed:
                faults.append("%s:%d: %s listed twice" % (LIST_NAME, n, line))
            listed.add(line)
    return listed, faults


def write_list(path, names):
    with open(path + ".tmp", "w") as f:
        f.write(LIST_HEAD)
        for name in sorted(names):
            f.write(name + "\n")
    os.replace(path + ".tmp", path)


def _batches(files):
    return [files[i:i + BATCH] for i in range(0, len(files), BATCH)]


def _run_all(command, root, files):
    workers = max(1, len(os.sched_getaffinity(0)))

    def run(batch):
        return batch, subprocess.run(command + batch, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, text=True, errors="replace")

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(run, _batches(files)))


def unformatted(clang_format, root, files):
    """The files (relative to root) that clang-format would change."""
    dirty = set()
    for batch, result in _run_all([clang_format, "--dry-run", "--Werror", "--ferror-limit=1"], root, list(files)):
        named = set(batch)
        found = {m.group(1) for m in map(DIAGNOSTIC.match, result.stderr.splitlines()) if m}
        if result.returncode != 0 and not found & named:
            raise ClangFormatError("%s failed on %s ...:\n%s" % (clang_format, batch[0], result.stderr.strip()))
        dirty |= found & named
    return dirty


def format_in_place(clang_format, root, files):
    for batch, result in _run_all([clang_format, "-i"], root, list(files)):
        if result.returncode != 0:
            raise ClangFormatError("%s -i failed on %s ...:\n%s" % (clang_format, batch[0], result.stderr.strip()))
