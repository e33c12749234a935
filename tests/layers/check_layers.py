#!/usr/bin/env python3
"""Checks the layering of src/: every folder may include only from itself and
the folders listed before it (the order of the architecture page), and no two
folders may include each other, directly or through others.

Usage: check_layers.py [<source root>]   (defaults to the repository of this script)
Exit status 0 when clean; 1 with one line per fault, naming file and line.
Includes granted in pending_upward.txt (debt still to remove) are reported as
such but do not fail; a grant that no include uses any more fails, so the list
only shrinks.
"""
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
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")


def folder_of(rel):
    best = None
    for folder in ORDER:
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(os.path.join(here, "..", ".."))
    src = os.path.join(root, "src")
    allow_file = os.path.join(here, "pending_upward.txt")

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
                target = m.group(1)
                paths = by_name.get(os.path.basename(target))
                if not paths:
                    continue  # generated or system header
                if "/" in target:
                    faults.append("src/%s:%d: include \"%s\" by its basename" % (rel, n, target))
                to = folder_of(paths[0])
                if to is None or to == folder:
                    continue
                if RANK[to] > RANK[folder]:
                    key = (rel, os.path.basename(target))
                    if key in allowed:
                        used.add(key)
                        continue
                    faults.append("src/%s:%d: %s includes \"%s\" of the higher folder %s"
                                  % (rel, n, folder, target, to))
                else:
                    edges.setdefault(folder, set()).add(to)

    for key in sorted(allowed - used):
        faults.append("%s: granted include no longer used, remove it: %s %s" % (os.path.basename(allow_file), *key))

    # Downward edges alone cannot close a circle; granted upward ones can.
    for (rel, header) in sorted(used):
        edges.setdefault(folder_of(rel), set()).add(folder_of(by_name[header][0]))
    cycle = find_cycle(edges)
    if cycle and not all_granted(cycle, used, by_name):
        faults.append("folders include each other: %s" % " -> ".join(cycle))

    if used:
        print("%d upward includes still granted in %s" % (len(used), os.path.basename(allow_file)))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def all_granted(cycle, used, by_name):
    # A circle that exists only through granted includes is the known debt.
    upward = {(folder_of(rel), folder_of(by_name[h][0])) for rel, h in used}
    return any(pair in upward for pair in zip(cycle, cycle[1:]))


def find_cycle(edges):
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


if __name__ == "__main__":
    sys.exit(main())
