#!/usr/bin/env python3
"""Checks that every project header compiles on its own: a header that relies
on what its includer happened to include first breaks the next file that
includes it, and the batched (unity) build hides that.

A header under src/ takes the compile command of its folder's library (its
include directories, definitions and options). A header of the tests or
the benchmarks, whose folders have no library of their own, takes the
command of a unit that includes it (directly, or through another header).
That command may take a precompiled header (the tests' in a clang tree),
which must be built before the check runs; ctest builds it first.

Usage: check_headers.py [--part K/N] <folders file> <compile_commands.json> <source root>
With --part K/N the check takes only the K-th of N parts of the headers
(whole batches, about as many headers in each part), so that
ctest runs the parts beside each other and beside the other tests; the N
parts together check every header once. The faults of a folder rather than
of a header are told by part 1. The folders file, written by CMake, holds one '<folder> <target>' a line: the
folder under src/ and the target whose compile command its headers take. A
header belongs to the longest folder that prefixes its path. Lines
'unbuilt <path>' name the parts (a folder or a header, from the source root)
that this tree does not build, such as the benchmarks of a tree without
them: their headers are left to a tree that builds them. Headers are found
when the check runs, so a new one is checked without configuring again. Each
is only parsed (-fsyntax-only), as its own unit; the headers of one command
go in batches to one run of clang's front end, as many batches at a time as
this process may use cores, divided by the number of parts. With --part the
parts take whole batches.

Exit status 0 when every header compiles; 1 with the compiler's errors for
each one that does not.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

HEADER_SUFFIXES = (".h", ".hpp")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx")
# Folders of headers that belong to no library: each takes the command of a
# unit that includes it.
UNIT_FOLDERS = ("tests", "bench", "fuzz", "demo")
# Options that name the unit's output or dependency files, each with its
# argument; none has a meaning for a header that is only parsed.
DROP_WITH_ARGUMENT = {"-o", "-c", "-MF", "-MT", "-MQ"}
# A header is held to compiling, not to the warnings of its includers'
# options (those the build itself reports).
DROP = {"-MD", "-MMD", "-Werror"}
ERROR_LINES = 20
# Headers of one command parsed by one run of the compiler.
BATCH = 12
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def read_folders(path):
    """The library of each folder under src/, and the parts the tree does
    not build."""
    folders = {}
    unbuilt = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[0] == "unbuilt":
                unbuilt.append(parts[1])
            elif len(parts) == 2:
                folders[parts[0]] = parts[1]
    return folders, unbuilt


def in_part(rel, parts):
    return any(rel == part or rel.startswith(part + "/") for part in parts)


def command_of(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def output_of(args):
    for i, arg in enumerate(args[:-1]):
        if arg == "-o":
            return args[i + 1]
    return ""


def is_cxx(entry):
    return not entry["file"].endswith(".c")


def commands_by_target(compile_commands, targets):
    """One C++ compile command of each target, with its working directory."""
    found = {}
    for entry in compile_commands:
        if not is_cxx(entry):
            continue
        args = command_of(entry)
        output = output_of(args).replace(os.sep, "/")
        for target in targets:
            if target not in found and "CMakeFiles/%s.dir/" % target in output:
                found[target] = (entry["directory"], args, entry["file"])
    return found


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def commands_by_source(compile_commands):
    """The C++ compile command of each source file, the files of a unity
    batch taking the batch's command."""
    found = {}
    for entry in compile_commands:
        if not is_cxx(entry):
            continue
        command = (entry["directory"], command_of(entry), entry["file"])
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if "/Unity/" in path.replace(os.sep, "/"):
            for included in QUOTED_INCLUDE.findall(read_text(path)):
                found.setdefault(os.path.normpath(os.path.join(os.path.dirname(path), included)), command)
        else:
            found.setdefault(path, command)
    return found


def include_dirs(args, directory):
    dirs = []
    for i, arg in enumerate(args):
        value = None
        if arg in ("-I", "-isystem", "-iquote") and i + 1 < len(args):
            value = args[i + 1]
        elif arg.startswith("-I") and len(arg) > 2:
            value = arg[2:]
        if value is not None:
            dirs.append(os.path.normpath(os.path.join(directory, value)))
    return dirs


def commands_by_included_header(headers, by_source):
    """For each header outside the libraries, the command of a unit that
    includes it, directly or through other headers of that unit."""
    wanted = set(headers)
    found = {}
    pending = sorted(by_source.items())
    while pending:
        path, command = pending.pop()
        directory, args, _ = command
        here = os.path.dirname(path)
        for included in QUOTED_INCLUDE.findall(read_text(path)):
            for base in [here] + include_dirs(args, directory):
                candidate = os.path.normpath(os.path.join(base, included))
                if os.path.isfile(candidate):
                    if candidate in wanted and candidate not in found:
                        found[candidate] = command
                        pending.append((candidate, command))
                    break
    return found


def header_command(args, source, header):
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in DROP_WITH_ARGUMENT:
            skip = True
            continue
        if arg in DROP or arg == source:
            continue
        out.append(arg)
    return out + ["-fsyntax-only", "-x", "c++-header", header]


def folder_of(rel, folders):
    best = None
    for folder in folders:
        if rel.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def headers_under(path):
    found = []
    for dirpath, dirnames, names in os.walk(path):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        found += [os.path.join(dirpath, name) for name in names if name.endswith(HEADER_SUFFIXES)]
    return sorted(found)


def compile_alone(header, directory, command):
    result = subprocess.run(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, text=True, errors="replace")
    return header, result.returncode, result.stdout


def batches_of(jobs):
    """The headers that take one command, in batches of at most BATCH each:
    (directory, the command without its header, [(header, path)])."""
    groups = {}
    for header, directory, command in jobs:
        groups.setdefault((directory, tuple(command[:-1])), []).append((header, command[-1]))
    batches = []
    for (directory, command), members in sorted(groups.items()):
        size = -(-len(members) // -(-len(members) // BATCH))
        for i in range(0, len(members), size):
            batches.append((directory, list(command), members[i:i + size]))
    return batches


def frontend_command(directory, command, path):
    """The command of the compiler's front end that the driver would run for
    the header at path, without that header, or None when the driver runs
    another (a compiler other than clang) or more than one."""
    result = subprocess.run(command + [path, "-###"], cwd=directory, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True, errors="replace")
    jobs = [shlex.split(line) for line in result.stdout.splitlines() if line.startswith(' "')]
    if result.returncode != 0 or len(jobs) != 1 or jobs[0][1:2] != ["-cc1"] or jobs[0].count(path) != 1:
        return None
    # Each header's memory is given back before the next is parsed.
    return [arg for arg in jobs[0] if arg not in (path, "-disable-free")]


def compile_batch(batch):
    """Each header of the batch parsed on its own, as its own unit: clang's
    front end takes them one after another in one process, with a
    preprocessor and an AST of their own each, so a header sees nothing
    another included, and the libraries of the compiler are loaded once
    (loading them costs as much as parsing a small header). A batch that
    fails, or a compiler that cannot, has each header compiled by itself,
    which names the one at fault."""
    directory, command, members = batch
    if len(members) > 1:
        frontend = frontend_command(directory, command, members[0][1])
        if frontend is not None:
            _, status, _ = compile_alone(None, directory, frontend + [path for _, path in members])
            if status == 0:
                return [(header, 0, "") for header, _ in members]
    return [compile_alone(header, directory, command + [path]) for header, path in members]


def in_part_of(batches, part, parts):
    """The batches of part K of N: the largest batch first to the part with
    the fewest headers so far, so that the parts take about as long."""
    loads = [0] * parts
    mine = []
    for index in sorted(range(len(batches)), key=lambda i: -len(batches[i][2])):
        least = loads.index(min(loads))
        loads[least] += len(batches[index][2])
        if least == part - 1:
            mine.append(batches[index])
    return mine


def parse_part(text):
    """K and N of 'K/N', or None when it is no part of a whole."""
    match = re.fullmatch(r"([0-9]+)/([0-9]+)", text)
    if not match:
        return None
    part, parts = int(match.group(1)), int(match.group(2))
    return (part, parts) if 1 <= part <= parts else None


def main():
    argv = sys.argv[1:]
    part, parts = 1, 1
    if len(argv) == 5 and argv[0] == "--part" and parse_part(argv[1]):
        part, parts = parse_part(argv[1])
        argv = argv[2:]
    if len(argv) != 3:
        print("usage: check_headers.py [--part K/N] <folders file> <compile_commands.json> <source root>",
              file=sys.stderr)
        return 2
    folders, unbuilt = read_folders(argv[0])
    with open(argv[1]) as f:
        compile_commands = json.load(f)
    root = os.path.abspath(argv[2])
    src = os.path.join(root, "src")

    faults = []
    commands = commands_by_target(compile_commands, set(folders.values()))
    for folder, target in sorted(folders.items()):
        if target not in commands and part == 1:
            faults.append("%s: no compile command of its library %s in %s" % (folder, target, argv[1]))

    # Each header is a job or a fault of its own; a fault falls to one part,
    # a batch of jobs to one part.
    headers = []
    for path in headers_under(src):
        rel = os.path.relpath(path, src).replace(os.sep, "/")
        folder = folder_of(rel, folders)
        if folder is None:
            headers.append(("src/" + rel, None, "src/%s: in no folder with a library" % rel))
            continue
        if folders[folder] not in commands:
            continue
        directory, args, source = commands[folders[folder]]
        headers.append(("src/" + rel, (directory, header_command(args, source, path)), None))

    others = [h for top in UNIT_FOLDERS for h in headers_under(os.path.join(root, top))]
    left_out = [h for h in others if in_part(os.path.relpath(h, root).replace(os.sep, "/"), unbuilt)]
    others = [h for h in others if h not in left_out]
    includers = commands_by_included_header(others, commands_by_source(compile_commands))
    for path in others:
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        if path not in includers:
            headers.append((rel, None, "%s: included by no unit of the build (remove it if nothing uses it)" % rel))
            continue
        directory, args, source = includers[path]
        headers.append((rel, (directory, header_command(args, source, path)), None))
    headers.sort()

    jobs = []
    for i, (rel, job, fault) in enumerate(headers):
        if fault:
            if i % parts == part - 1:
                faults.append(fault)
        else:
            jobs.append((rel,) + job)
    batches = in_part_of(batches_of(jobs), part, parts)
    checked = sum(len(members) for _, _, members in batches)

    # The parts run beside each other and beside the other tests: together
    # they take about as many cores as one whole check did.
    workers = max(1, len(os.sched_getaffinity(0)) // parts)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        results = [result for done in pool.map(compile_batch, batches) for result in done]
        for header, status, output in results:
            if status != 0:
                lines = output.splitlines()
                shown = "\n    ".join(lines[:ERROR_LINES])
                more = "\n    ..." if len(lines) > ERROR_LINES else ""
                faults.append("%s does not compile on its own:\n    %s%s" % (header, shown, more))

    print("%d headers compiled on their own%s" % (checked, " (part %d of %d)" % (part, parts) if parts > 1 else ""))
    if left_out:
        names = [p for p in unbuilt if any(in_part(os.path.relpath(h, root).replace(os.sep, "/"), [p]) for h in left_out)]
        print("%d headers of what this tree does not build left out (%s)" % (len(left_out), ", ".join(names)))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
