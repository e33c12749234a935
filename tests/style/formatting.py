"""What check_format.py and format_files.py share: which files the house
style covers, the short list of those left unformatted, and clang-format
runs."""
import concurrent.futures
import os
import re
import shutil
import subprocess

# The one version the tree was formatted with: another version formats some
# constructs differently.
CLANG_FORMAT = "clang-format-16"
LIST_NAME = "unformatted.txt"
ROOTS = ("src", "tests", "bench", "fuzz", "demo")
SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
# clang-format is slow to start and quick per file: a few calls of many files.
BATCH = 64
DIAGNOSTIC = re.compile(r"^(.+?):\d+:\d+: (?:error|warning): ")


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
    """The listed files, each with its reason (empty when the line gives
    none), and the faults of the list's own lines: '<file> <reason>' a line,
    '#' starting a comment line."""
    listed = {}
    faults = []
    if not os.path.exists(path):
        return listed, faults
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 1)
            name = parts[0]
            if name in listed:
                faults.append("%s:%d: %s listed twice" % (LIST_NAME, n, name))
            listed[name] = parts[1].strip() if len(parts) > 1 else ""
    return listed, faults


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
