#!/usr/bin/env python3
"""How long the daemon takes to stop, run by zuvd-stop.sh inside namespaces
of its own: for each case, starts zuvd, waits for its first answer and for
its start to settle, starts the case's commands (each a request that stays
open while its script runs), sends SIGTERM and measures the time until the
process has ended, then counts the scripts' processes still running. Prints
one JSON line per case. With --summary <results> <build>...: the median of
each figure over the rounds for each build."""
import json, os, signal, socket, statistics, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zuvd_speed import answered  # noqa: E402

LOOP = "/bin/sh -c 'while :; do /bin/sleep 1; done' \"$0\""
FOREVER = "while :; do /bin/sleep 1; done"
# The scripts of the commands that never end; each notes its start.
STYLES = {
    "Loop": FOREVER,
    "Background": LOOP + " &\nwait",
    "Setsid": "/usr/bin/setsid " + LOOP + "\n" + FOREVER,
    "SetsidFork": "/usr/bin/setsid -f " + LOOP + "\n" + FOREVER,
    "DoubleFork": "( /usr/bin/setsid " + LOOP + " & )\n" + FOREVER,
    "PythonGroup": "/usr/bin/python3 -c 'import os, time\nos.setpgid(0, 0)\nwhile True: time.sleep(1)' \"$0\"\n"
                   + FOREVER,
    "Nohup": "/usr/bin/nohup " + LOOP + " >/dev/null 2>&1 &\n" + FOREVER,
    "Deaf": "trap '' TERM\n" + LOOP + " &\n" + FOREVER,
}
CASES = {"rest": [], "commands": list(STYLES)}


def add_commands(media):
    for name, body in STYLES.items():
        commands = os.path.join(media, "plugins", name, "commands")
        os.makedirs(commands, exist_ok=True)
        with open(os.path.join(commands, "descriptions.json"), "w") as f:
            json.dump([{"name": name, "script": "run.sh"}], f)
        script = os.path.join(commands, "run.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho started >> \"$MEDIADIR/%s.started\"\n%s\n" % (name, body))
        os.chmod(script, 0o700)


def ask(path):
    """A request that stays open until the daemon closes it."""
    try:
        s = socket.create_connection(("127.0.0.1", 32322), timeout=120)
        s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n" % path).encode())
        while s.recv(65536):
            pass
        s.close()
    except OSError:
        pass


def theirs(media):
    """The ids of the running processes whose command line names a plug-in's
    script (a process that has ended has none)."""
    mark = (os.path.join(media, "plugins") + "/").encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if mark in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def measure(zuvd, label):
    media = open(os.path.join(label, "www", "media_root.txt")).read().strip()
    add_commands(media)
    for case, names in CASES.items():
        for name in STYLES:
            try:
                os.unlink(os.path.join(media, name + ".started"))
            except FileNotFoundError:
                pass
        daemon = subprocess.Popen([zuvd, "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not answered():
            if time.monotonic() > deadline or daemon.poll() is not None:
                sys.exit("zuvd did not answer")
            time.sleep(0.05)
        time.sleep(5)
        clients = [threading.Thread(target=ask, args=("/command/" + n,)) for n in names]
        for c in clients:
            c.start()
        deadline = time.monotonic() + 60
        while not all(os.path.exists(os.path.join(media, n + ".started")) for n in names):
            if time.monotonic() > deadline:
                sys.exit("the commands did not start")
            time.sleep(0.05)
        time.sleep(1)
        running = len(theirs(media))
        asked = time.monotonic()
        daemon.send_signal(signal.SIGTERM)
        status = daemon.wait()
        took = time.monotonic() - asked
        left = theirs(media)
        for c in clients:
            c.join()
        print(json.dumps({"build": label, "case": case, "stop_s": took, "status": status, "running": running,
                          "left": len(left)}), flush=True)
        # Nothing of one case may reach the next.
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def summary(results, builds):
    figures = {}
    with open(results) as f:
        for line in f:
            r = json.loads(line)
            figures.setdefault((r["build"], r["case"]), []).append(r)
    print("%-32s %-9s %8s %15s %7s %8s %6s" % ("build", "case", "stop s", "(min-max)", "status", "running", "left"))
    for build in builds:
        for case in CASES:
            runs = figures.get((build, case), [])
            if not runs:
                continue
            stops = [r["stop_s"] for r in runs]
            print("%-32s %-9s %8.2f %7.2f-%-7.2f %7s %8.0f %6.0f" % (
                build[-32:], case, statistics.median(stops), min(stops), max(stops),
                ",".join(sorted({str(r["status"]) for r in runs})), statistics.median(r["running"] for r in runs),
                statistics.median(r["left"] for r in runs)))


if __name__ == "__main__":
    if sys.argv[1] == "--summary":
        summary(sys.argv[2], sys.argv[3:])
    else:
        measure(sys.argv[1], sys.argv[2])
