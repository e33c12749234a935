#!/usr/bin/env python3
"""Runs every command line of the README's demo sections against a running demo.

  readme_demo_lines.py README.md NAME API_PORT PREVIEW_PORT OLA_PORT BUILD DEMO_DIR

The lines of the code blocks in "The demo show" and "Overlay models" run in
order in one shell, in the directory of README.md, as a user pastes them
(curl with --fail, so that an HTTP error fails its line);
the demo of this test has a name, ports and directories of its own, which
replace the README's defaults. A line that exits non-zero fails the run.
The preview stream never ends by itself: it passes when data came before
it is cut.
"""

import re
import subprocess
import sys

SECTIONS = ("The demo show", "Overlay models")


def section_lines(readme, title):
    match = re.search(r"^## %s\n(.*?)(?=^## )" % re.escape(title), readme, re.S | re.M)
    if not match:
        raise SystemExit("README.md has no section '%s'" % title)
    lines = []
    for block in re.findall(r"^```\n(.*?)^```", match.group(1), re.S | re.M):
        if block.lstrip().startswith(("{", "[")):
            continue  # a file's contents, not commands
        pending = ""
        for line in block.splitlines():
            if line.endswith("\\"):
                pending += line[:-1] + " "
                continue
            line = (pending + line).strip()
            pending = ""
            if line and not line.startswith("#"):
                lines.append(line)
    return lines


def main(argv):
    readme_path, name, api, preview, ola, build, demo = argv
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    lines = [line for title in SECTIONS for line in section_lines(readme, title)]
    if len(lines) < 20:
        raise SystemExit("only %d command lines found in the README's demo sections" % len(lines))
    replacements = [
        ("zuv-demo-show", name + "-show"),
        ("zuv-demo-ctl", name + "-ctl"),
        ("127.0.0.1:32322", "127.0.0.1:" + api),
        ("127.0.0.1:32328", "127.0.0.1:" + preview),
        ("127.0.0.1:9090", "127.0.0.1:" + ola),
        ("build/release/demo-show", demo),
        ("build/release/src", build + "/src"),
    ]
    script = ["cd \"$(dirname \"$1\")\""]
    for number, line in enumerate(lines, 1):
        run = line
        for old, new in replacements:
            run = run.replace(old, new)
        if run.startswith("curl -sN "):
            # The stream runs until it is cut: data before the cut is success.
            run = '[ "$(%s --max-time 5 | head -c 100 | wc -c)" -gt 0 ]' % run
        elif " tshark " in run:
            run = "timeout 60 " + run
        # An HTTP error fails the line too, not only a connection that fails.
        run = re.sub(r"\bcurl -s ", "curl -sf ", run)
        quoted = line.replace("'", "'\\''")
        script.append("echo '--- %d: %s'" % (number, quoted))
        script.append("%s\nstatus=$?\nif [ \"$status\" -ne 0 ]; then echo \"FAIL (exit $status): line %d\" >&2; exit 1; fi"
                      % (run, number))
    result = subprocess.run(["/bin/sh", "-c", "\n".join(script), "readme", readme_path], timeout=600)
    if result.returncode == 0:
        print("all %d command lines of the README's demo sections ran" % len(lines))
    return result.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
