#!/usr/bin/env python3
"""The daemon at rest against olad: run by zuvd-rest.sh inside namespaces of
its own. For each daemon and run: exec to the first answered HTTP request,
then, once settled, VmRSS (and its file-backed part), the distinct shared
libraries mapped, the threads, and over the idle period the CPU used and the
wake-ups (context switches) of each thread. Prints each run, then
min/median/max of each figure, then the threads that woke (ZUV_REST_LIBS=1:
and the libraries; ZUV_REST_MEMORY=1: what each run's resident memory is)."""
import collections, os, re, signal, socket, subprocess, sys, time

zuvd, ola_dir, runs, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
SETTLE = 3.0


def http_answers(port, path):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\nHost: x\r\n\r\n")
        data = s.recv(64)
        s.close()
        return data.startswith(b"HTTP/1.") and b" 200" in data[:16]
    except OSError:
        return False


def status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


def libraries(pid):
    names = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6 and re.search(r"\.so(\.|$)", os.path.basename(parts[5].strip())):
                names.add(parts[5].strip())
    return names


def threads(pid):
    """{tid: (name, context switches, cpu ticks)}"""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                st = {k: v.strip() for k, _, v in (l.partition(":") for l in f)}
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        switches = int(st["voluntary_ctxt_switches"]) + int(st["nonvoluntary_ctxt_switches"])
        out[tid] = (st["Name"], switches, int(stat[11]) + int(stat[12]))
    return out


def print_memory(name, pid):
    """What the resident memory is made of: the rollup, then the largest
    resident mappings (anonymous ones by their neighbourhood)."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        rollup = [l.strip() for l in f if l.split(":")[0] in
                  ("Rss", "Anonymous", "Shared_Clean", "Private_Clean", "Private_Dirty", "Shared_Dirty")]
    print("%s memory: %s" % (name, ", ".join(rollup)))
    mappings, current = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                current = [head[5] if len(head) > 5 else "[anon]", head[0], 0, 0]
                mappings.append(current)
            elif head[0] == "Rss:":
                current[2] = int(head[1])
            elif head[0] == "Anonymous:":
                current[3] = int(head[1])
    for path, span, rss, anon in sorted(mappings, key=lambda m: -m[2])[:25]:
        print("    %7d kB rss %7d kB anon  %s %s" % (rss, anon, span, path))


def measure(name, argv, port, path, preexec=None):
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=preexec,
                         start_new_session=True)
    deadline = t0 + 60
    while not http_answers(port, path):
        if p.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("%s did not answer on port %d" % (name, port))
        time.sleep(0.001)
    first = (time.monotonic() - t0) * 1000
    time.sleep(SETTLE)
    st = status(p.pid)
    libs = libraries(p.pid)
    if os.environ.get("ZUV_REST_MEMORY"):
        print_memory(name, p.pid)
    before, w0 = threads(p.pid), time.monotonic()
    time.sleep(seconds)
    after, w1 = threads(p.pid), time.monotonic()
    elapsed = w1 - w0
    woke = collections.Counter()
    ticks = 0
    for tid, (tname, sw, cpu) in after.items():
        b = before.get(tid, (tname, 0, 0))
        # Threads that never named themselves carry the program's name.
        woke["%s [%s]" % (tname, tid)] += sw - b[1]
        ticks += cpu - b[2]
    os.killpg(p.pid, signal.SIGTERM)
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
    return {
        "first HTTP answer ms": first,
        "VmRSS MB": int(st["VmRSS"][0]) / 1024.0,
        "RssFile MB": int(st["RssFile"][0]) / 1024.0,
        "libraries": len(libs),
        "threads": int(st["Threads"][0]),
        "wake-ups/s": sum(woke.values()) / elapsed,
        "idle CPU %": 100.0 * ticks / os.sysconf("SC_CLK_TCK") / elapsed,
    }, {k: v / elapsed for k, v in woke.items() if v}, libs


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


daemons = [
    ("zuvd", [zuvd, "-f"], 32322, "/zuvd/version", None),
    ("olad", ["olad", "-c", ola_dir, "--no-register-with-dns-sd", "-l", "1"], 9090, "/", as_nobody),
]
results = {}
for name, argv, port, path, pre in daemons:
    for i in range(runs):
        figures, woke, libs = measure(name, argv, port, path, pre)
        results.setdefault(name, []).append((figures, woke, libs))
        print("%s run %d: " % (name, i + 1) + ", ".join("%s %.2f" % kv for kv in figures.items()), flush=True)

print()
for name in results:
    for key in results[name][0][0]:
        values = sorted(r[0][key] for r in results[name])
        print("%s %-22s min %8.2f  median %8.2f  max %8.2f" % (name, key, values[0], values[len(values) // 2],
                                                               values[-1]))
if "olad" in results:
    med = lambda n, k: sorted(r[0][k] for r in results[n])[len(results[n]) // 2]
    for key in ("VmRSS MB", "libraries", "first HTTP answer ms"):
        print("zuvd / olad %-20s %.2f" % (key, med("zuvd", key) / max(med("olad", key), 1e-9)))
print()
for name in results:
    woke, libs = results[name][-1][1], results[name][-1][2]
    print("%s threads that woke in the last run (wake-ups a second):" % name)
    for tname, rate in sorted(woke.items(), key=lambda kv: -kv[1]):
        print("    %-20s %7.2f" % (tname, rate))
    if os.environ.get("ZUV_REST_LIBS"):
        print("%s libraries mapped:\n    %s" % (name, "\n    ".join(sorted(libs))))
