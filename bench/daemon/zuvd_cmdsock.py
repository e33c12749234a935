#!/usr/bin/env python3
"""The command socket under load: run by zuvd-cmdsock.sh inside namespaces of
its own. For each run, a fresh zuvd and in turn:
- "one": one client sends a status request and reads the reply, N times
  (connected to the daemon's socket, as zuv was, and not connected);
- "eight": eight clients each send eight status requests before reading;
- "silent": clients that send requests and never read, then a connected
  client, an unconnected one and `zuv -s` ask for the status (how long
  each waited, or that no reply came), and the main thread's wake-ups a
  second over a few seconds while the silent clients' replies wait;
  "silent-connected" the same with silent clients that are connected to
  the daemon's socket;
- "rest": no client at all: the main thread's wake-ups a second;
- "memory": many silent sockets each sending many requests of a long
  word: the daemon's resident memory before, at its peak, and once the
  sockets are closed and the daemon has let go of their replies.
Requests a second and the daemon's CPU time per request (the scheduler's
count of all its threads). Each figure is a line for --summary, which gives
the medians of each tree's runs."""
import os, resource, select, socket, statistics, subprocess, sys, time

if sys.argv[1] == "--summary":
    zuvd = build = parts = None
else:
    zuvd, build, parts = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
one_count = int(os.environ.get("ZUV_CMDSOCK_ONE", "20000"))
silent_clients = int(os.environ.get("ZUV_CMDSOCK_SILENT", "40"))
silent_requests = int(os.environ.get("ZUV_CMDSOCK_SILENT_REQUESTS", "30"))
memory_sockets = int(os.environ.get("ZUV_CMDSOCK_MEMORY_SOCKETS", "500"))
memory_requests = int(os.environ.get("ZUV_CMDSOCK_MEMORY_REQUESTS", "40"))
memory_word = int(os.environ.get("ZUV_CMDSOCK_MEMORY_WORD", "4000"))
rest_seconds = float(os.environ.get("ZUV_CMDSOCK_REST_SECONDS", "30"))
zuv = os.path.join(os.path.dirname(zuvd), "zuv") if zuvd else None
DAEMON = "/run/zuvd/ZUVD"
serial = [0]


connected_sockets = set()


def bound(connected):
    serial[0] += 1
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("\0bench-%d-%d" % (os.getpid(), serial[0]))
    if connected:
        s.connect(DAEMON)
        connected_sockets.add(s.fileno())
    else:
        connected_sockets.discard(s.fileno())
    return s


def ask(s, request):
    if s.fileno() in connected_sockets:
        s.send(request)
    else:
        s.sendto(request, DAEMON)


def cpu_ns(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError):
            pass
    return total


def status_field(pid, key, tid=None):
    path = "/proc/%d/status" % pid if tid is None else "/proc/%d/task/%d/status" % (pid, tid)
    with open(path) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main_wakes(pid):
    return status_field(pid, "voluntary_ctxt_switches", pid)


def start():
    p = subprocess.Popen([zuvd, "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            s = bound(True)
            s.send(b"s")
            if readable(s, 0.2):
                s.recv(4096)
                s.close()
                # Past the output thread's wind-down after start-up.
                time.sleep(3)
                return p
            s.close()
        except OSError:
            time.sleep(0.05)
    p.kill()
    sys.exit("zuvd did not answer")


def stop(p):
    p.terminate()
    p.wait()


def one(pid, connected):
    s = bound(connected)
    c0, t0 = cpu_ns(pid), time.monotonic()
    for _ in range(one_count):
        ask(s, b"s")
        s.recv(4096)
    t1, c1 = time.monotonic(), cpu_ns(pid)
    s.close()
    return one_count / (t1 - t0), (c1 - c0) / 1000.0 / one_count


def eight(pid):
    clients = [bound(True) for _ in range(8)]
    rounds = max(1, one_count // 64)
    c0, t0 = cpu_ns(pid), time.monotonic()
    for _ in range(rounds):
        for s in clients:
            for _ in range(8):
                s.send(b"s")
        for s in clients:
            for _ in range(8):
                s.recv(4096)
    t1, c1 = time.monotonic(), cpu_ns(pid)
    for s in clients:
        s.close()
    n = rounds * 64
    return n / (t1 - t0), (c1 - c0) / 1000.0 / n


def readable(s, seconds):
    # poll, not select: the memory part holds thousands of descriptors.
    p = select.poll()
    p.register(s, select.POLLIN)
    return bool(p.poll(seconds * 1000))


def probe(connected):
    s = bound(connected)
    t0 = time.monotonic()
    ask(s, b"s")
    ready = readable(s, 10)
    t = time.monotonic() - t0
    s.close()
    return t * 1000 if ready else None


def zuv_status():
    t0 = time.monotonic()
    r = subprocess.run([zuv, "-s"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    t = time.monotonic() - t0
    return t * 1000 if r.returncode == 0 and r.stdout else None


def silent(pid, connected):
    held = []
    for _ in range(silent_clients):
        s = bound(connected)
        for n in range(silent_requests):
            ask(s, b"w%d" % n)
        held.append(s)
    # Served: a connected client's reply follows them all, or none comes.
    got = {"connected": probe(True), "unconnected": probe(False), "zuv -s": zuv_status()}
    w0, t0 = main_wakes(pid), time.monotonic()
    time.sleep(3)
    wakes = (main_wakes(pid) - w0) / (time.monotonic() - t0)
    for s in held:
        s.close()
    return got, wakes


def rss(pid):
    return status_field(pid, "VmRSS") / 1024.0


def memory(pid):
    before = rss(pid)
    # A long word: the daemon keeps it with each reply, for its log.
    request = b"w" * memory_word
    held = []
    for _ in range(memory_sockets):
        held.append(bound(False))
    for _ in range(memory_requests):
        for s in held:
            s.sendto(request, DAEMON)
    # Served: a probe's reply comes after all of them.
    probe(True)
    peak = status_field(pid, "VmHWM") / 1024.0
    loaded = rss(pid)
    for s in held:
        s.close()
    # The daemon finds them gone as it offers their replies again, and
    # forgets those it dropped a minute after it dropped them.
    deadline = time.monotonic() + 75
    after = rss(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        after = rss(pid)
        if after < before + 1:
            break
    return before, peak, loaded, after


def record(key, *values):
    """One figure of this run: a line for the summary, tagged by the tree."""
    print("RESULT\t%s\t%s\t%s" % (build, key, "\t".join("%.3f" % v for v in values)))
    sys.stdout.flush()


def summary(path, builds):
    figures = {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] != "RESULT":
                continue
            figures.setdefault(parts[2], {}).setdefault(parts[1], []).append([float(v) for v in parts[3:]])
    for key in figures:
        print(key)
        for b in builds:
            values = figures[key].get(b)
            if not values:
                continue
            columns = list(zip(*values))
            print("  %s: %s (%d runs)" % (b, ", ".join("%.1f" % statistics.median(c) for c in columns), len(values)))


def main():
    if sys.argv[1] == "--summary":
        summary(sys.argv[2], sys.argv[3:])
        return
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for part in parts:
        p = start()
        try:
            if part == "one":
                for connected in (True, False):
                    rate, us = one(p.pid, connected)
                    record("one %s: requests/s, us zuvd CPU a request" % ("connected" if connected else "unconnected"),
                           rate, us)
            elif part == "eight":
                rate, us = eight(p.pid)
                record("eight: requests/s, us zuvd CPU a request", rate, us)
            elif part in ("silent", "silent-connected"):
                got, wakes = silent(p.pid, part == "silent-connected")
                label = "%s (%d clients x %d requests)" % (part, silent_clients, silent_requests)
                for name, ms in got.items():
                    # No reply: the wait the probe gave up after.
                    record("%s: %s ms until the reply, answered" % (label, name),
                           ms if ms is not None else -1, 1 if ms is not None else 0)
                record("%s: main-thread wake-ups/s" % label, wakes)
            elif part == "rest":
                w0, t0 = main_wakes(p.pid), time.monotonic()
                time.sleep(rest_seconds)
                record("rest: main-thread wake-ups/s", (main_wakes(p.pid) - w0) / (time.monotonic() - t0))
            elif part == "memory":
                before, peak, loaded, after = memory(p.pid)
                record("memory (%d sockets x %d requests of %d bytes): RSS MB before, peak, after" % (
                    memory_sockets, memory_requests, memory_word), before, peak, after)
        finally:
            stop(p)


if __name__ == "__main__":
    main()
