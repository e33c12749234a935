#!/usr/bin/env python3
"""Runs check_layers.py on small made-up source trees and checks that each
fault it exists to catch fails the check, and that a sound tree passes.

Usage: check_layers_test.py [<check_layers.py>]
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import made_up_trees  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "check_layers.py")

# A sound tree: player uses the foundation, each folder's README names its
# files (by name, by stem with ".*" for a header and its source, by a path
# below the README).
SOUND = {
    "src/foundation/log.h": "#pragma once\n",
    "src/foundation/log.cpp": '#include "log.h"\n#include <linux/gpio.h>\n#include <vector>\n',
    "src/foundation/README.md": "# foundation\n\n- `log.*`\n",
    "src/player/Player.h": "#pragma once\n#include <log.h>\n",
    "src/player/Player.cpp": '#include "Player.h"\n',
    "src/player/gpio.h": "#pragma once\n",
    "src/player/entries/Entry.cpp": '#include "Player.h"\n',
    "src/player/README.md": "# player\n\n- `Player.*`, `gpio.h`, `entries/Entry.cpp`\n",
}

# (what is wrong, changes to the sound tree, grants, text the check must print)
FAULTS = [
    ("a file no README names",
     {"src/player/Playlist.cpp": '#include "Player.h"\n'}, "",
     "src/player/Playlist.cpp: named in no README.md of src/player/"),
    ("a pattern that names nothing in particular does not count",
     {"src/player/README.md": "# player\n\n- `*.cpp`, `*.h`, `*`\n"}, "",
     "src/player/Player.cpp: named in no README.md of src/player/ (a pattern such as `*.cpp` names no file of its own)"),
    ("a pattern a new file fits does not name it",
     {"src/player/PlayerQueue.cpp": '#include "Player.h"\n',
      "src/player/README.md": "# player\n\n- `Player*`, `gpio.h`, `entries/Entry.cpp`\n"}, "",
     "src/player/PlayerQueue.cpp: named in no README.md of src/player/ (a pattern such as `Player*` names no file of its own)"),
    ("a pattern of paths below the README does not name them",
     {"src/player/README.md": "# player\n\n- `Player.*`, `gpio.h`, `entries/*.cpp`\n"}, "",
     "src/player/entries/Entry.cpp: named in no README.md of src/player/ (a pattern such as `entries/*.cpp` names no file of its own)"),
    ("a granted include that closes a circle",
     {"src/foundation/log.cpp": '#include "log.h"\n#include "Player.h"\n'}, "foundation/log.cpp Player.h\n",
     "folders include each other: foundation -> player -> foundation"),
    ("an upward include written with angle brackets",
     {"src/foundation/log.cpp": "#include <Player.h>\n"}, "",
     'src/foundation/log.cpp:1: foundation includes <Player.h> of the higher folder player'),
    ("a project header included by a path with angle brackets",
     {"src/player/Player.cpp": "#include <player/Player.h>\n"}, "",
     "src/player/Player.cpp:1: include <player/Player.h> by its basename"),
]


def run(files, grants):
    with tempfile.TemporaryDirectory() as root:
        made_up_trees.write_tree(root, files)
        grants_file = os.path.join(root, "grants.txt")
        with open(grants_file, "w") as f:
            f.write(grants)
        done = subprocess.run([sys.executable, SCRIPT, root, grants_file], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def main():
    failures = []
    code, out = run(SOUND, "")
    if code != 0:
        failures.append("the sound tree fails:\n" + out)

    # A grant that closes no circle is debt, not a fault.
    granted = dict(SOUND)
    granted["src/foundation/log.cpp"] = '#include "log.h"\n#include "gpio.h"\n'
    granted["src/player/Player.h"] = "#pragma once\n"
    code, out = run(granted, "foundation/log.cpp gpio.h\n")
    if code != 0 or "1 upward includes still granted" not in out:
        failures.append("a granted include without a circle: exit %d\n%s" % (code, out))
    return made_up_trees.judge(failures, 2, [(w, c, e, g) for w, c, g, e in FAULTS], run, SOUND)


if __name__ == "__main__":
    sys.exit(main())
