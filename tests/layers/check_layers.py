#!/usr/bin/env python3
"""Checks the layering of src/: every folder may include only from itself and
the folders listed before it (ORDER below), no two folders may include each
other, directly or through others, and every source file is named in a
README.md of its folder, so the map of the sources cannot drift: by its
name, its path below the README or its stem followed by ".*", never by a
pattern that a new file could fit.

Usage: check_layers.py [<source root>]   (defaults to the repository of this script)
Exit status 0 when clean; 1 with one line per fault, naming file and line.
Includes granted in pending_upward.txt (debt still to remove) are reported as
such but do not fail on their own; a grant that no include uses any more
fails, so the list only shrinks. A grant never excuses a circle of folders.

Both include forms are read: a project header is a project header whether
it is written "name.h" or <name.h>.
"""
import fnmatch
import os
import re
import sys

# Lowest first. A file belongs to the longest folder that prefixes its path.
ORDER = [
    "foundation",
    "lib/httpserver",
    "lib/vseq",
    "platform",
    "platform/net",
    "platform/pins",
    "platform/pru",
    "platform/capes",
    "platform/display",
    "platform/process",
    "services",
    "services/commands",
    "plugin_api",
    "outputs/ports",
    "outputs/core",
    "outputs/pump",
    "outputs/net",
    "outputs/display",
    "outputs/local",
    "outputs/pru",
    "overlays/effectlib",
    "overlays",
    "channeltester",
    "media",
    "playback",
    "player",
    "schedule",
    "sync",
    "control",
    "daemon",
    "tools",
    "frontpanel",
]
RANK = {folder: i for i, folder in enumerate(ORDER)}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")


def folder_of(rel):
    best = None
    for folder in ORDER:
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def project_header(target, angled, by_name):
    """The project file an include names, or None for a system or generated
    header. A quoted name is matched by its basename; an angled one with a
    path only when that path ends a project file's path, so <linux/gpio.h>
    is not taken for gpio.h."""
    paths = by_name.get(os.path.basename(target))
    if not paths:
        return None
    if angled and "/" in target:
        paths = [p for p in paths if p == target or p.endswith("/" + target)]
        if not paths:
            return None
    return paths[0]


def readme_names(path):
    """The names a README gives in backquotes."""
    with open(path, errors="replace") as f:
        return re.findall(r"`([^`\s]+)`", f.read())


WILDCARD = re.compile(r"[*?\[]")


def names_file(name, base, below):
    """Whether a README's name is the file's own mention: its name or its
    path below the README, or that without the suffix followed by ".*" (the
    header and the source of one name). Any other pattern names no file: it
    would let every new file that fits it pass unmentioned."""
    if name.endswith(".*"):
        stem = name[:-2]
        return not WILDCARD.search(stem) and stem in (os.path.splitext(base)[0], os.path.splitext(below)[0])
    return name in (base, below)


def unnamed_files(src, files):
    """Source files that no README.md from their own directory up to their
    folder names, by basename or by path below the README."""
    cache = {}
    faults = []
    for rel in files:
        folder = folder_of(rel)
        if folder is None:
            continue
        directory = os.path.dirname(rel)
        named = False
        patterns = []
        while True:
            readme = os.path.join(src, directory, "README.md")
            if readme not in cache:
                cache[readme] = readme_names(readme) if os.path.exists(readme) else []
            below = os.path.relpath(rel, directory)
            base = os.path.basename(rel)
            if any(names_file(n, base, below) for n in cache[readme]):
                named = True
                break
            patterns += [n for n in cache[readme]
                         if WILDCARD.search(n) and (fnmatch.fnmatchcase(base, n) or fnmatch.fnmatchcase(below, n))]
            if directory == folder or not directory:
                break
            directory = os.path.dirname(directory)
        if not named:
            hint = " (a pattern such as `%s` names no file of its own)" % patterns[0] if patterns else ""
            faults.append("src/%s: named in no README.md of src/%s/%s" % (rel, folder, hint))
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(os.path.join(here, "..", ".."))
    src = os.path.join(root, "src")
    allow_file = os.path.join(here, "pending_upward.txt")
    if len(sys.argv) > 2:
        allow_file = sys.argv[2]

    files = []
    for dirpath, _, names in os.walk(src):
        for name in names:
            if SOURCE.search(name):
                files.append(os.path.relpath(os.path.join(dirpath, name), src))
    files.sort()

    faults = []
    by_name = {}
    for rel in files:
        by_name.setdefault(os.path.basename(rel), []).append(rel)
    for name, paths in sorted(by_name.items()):
        if len(paths) > 1 and name.endswith((".h", ".hpp")):
            faults.append("headers share the basename %s: %s" % (name, ", ".join(paths)))

    allowed = set()
    if os.path.exists(allow_file):
        with open(allow_file) as f:
            for n, line in enumerate(f, 1):
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                parts = line.split()
                if len(parts) != 2:
                    faults.append("%s:%d: expected '<file> <included header>'" % (allow_file, n))
                    continue
                allowed.add((parts[0], parts[1]))

    # Every include between two folders, upward ones too: a circle is a
    # fault whichever includes close it.
    edges = {}
    used = set()
    for rel in files:
        folder = folder_of(rel)
        if folder is None:
            faults.append("src/%s: in no folder of the layer order" % rel)
            continue
        with open(os.path.join(src, rel), errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                angled = m.group(1) is None
                target = m.group(1) or m.group(2)
                header = project_header(target, angled, by_name)
                if header is None:
                    continue  # generated or system header
                shown = ("<%s>" if angled else '"%s"') % target
                if "/" in target:
                    faults.append("src/%s:%d: include %s by its basename" % (rel, n, shown))
                to = folder_of(header)
                if to is None or to == folder:
                    continue
                edges.setdefault(folder, set()).add(to)
                if RANK[to] > RANK[folder]:
                    key = (rel, os.path.basename(target))
                    if key in allowed:
                        used.add(key)
                        continue
                    faults.append("src/%s:%d: %s includes %s of the higher folder %s"
                                  % (rel, n, folder, shown, to))

    for key in sorted(allowed - used):
        faults.append("%s: granted include no longer used, remove it: %s %s" % (os.path.basename(allow_file), *key))

    for cycle in find_cycles(edges):
        faults.append("folders include each other: %s" % " -> ".join(cycle))

    faults.extend(unnamed_files(src, files))

    if used:
        print("%d upward includes still granted in %s" % (len(used), os.path.basename(allow_file)))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def find_cycles(edges):
    """One circle through each group of folders that reach each other."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    groups = []

    def connect(node):
        # Tarjan's strongly connected components; the graph is a few dozen
        # folders, so recursion depth is no concern.
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                connect(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                groups.append(set(group))

    nodes = sorted(set(edges) | {n for targets in edges.values() for n in targets})
    for node in nodes:
        if node not in index:
            connect(node)

    cycles = []
    for group in groups:
        # From the lowest folder of the group along the shortest way back,
        # which passes the upward include that closes the circle.
        start = min(group, key=lambda folder: RANK.get(folder, len(ORDER)))
        previous = {start: None}
        queue = [start]
        closing = None
        while queue and closing is None:
            node = queue.pop(0)
            for nxt in sorted(edges.get(node, ())):
                if nxt not in group:
                    continue
                if nxt == start:
                    closing = node
                    break
                if nxt not in previous:
                    previous[nxt] = node
                    queue.append(nxt)
        path = []
        node = closing
        while node is not None:
            path.append(node)
            node = previous[node]
        cycles.append(list(reversed(path)) + [start])
    return sorted(cycles)


if __name__ == "__main__":
    sys.exit(main())
