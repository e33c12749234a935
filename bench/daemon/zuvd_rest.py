#!/usr/bin/env python3
"""The daemon at rest against olad: run by zuvd-rest.sh inside namespaces of
its own. For each daemon (zuvd in each configuration asked for) and run:
exec to the first answered HTTP request, then, once settled, VmRSS (and its
file-backed part), the distinct shared libraries mapped, the threads, and
over the idle period the wake-ups (context switches) and the CPU time
(the scheduler's own count, in nanoseconds) of the whole process and of
each thread. Prints each run, then min/median/max of each figure, the
ratios to olad, then per thread (threads of one name summed) the median
wake-ups a second and CPU time over the runs (ZUV_REST_LIBS=1: and the
libraries of the last run; ZUV_REST_MEMORY=1: what each run's resident
memory is)."""
import collections, os, re, shutil, signal, socket, subprocess, sys, time

zuvd, ola_dir, runs, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
configs = {"both": ["bare", "demo"]}.get(sys.argv[5], [sys.argv[5]]) if len(sys.argv) > 5 else ["demo"]
demo_dir = sys.argv[6] if len(sys.argv) > 6 else None
config_dir = sys.argv[7] if len(sys.argv) > 7 else None
# Past the output thread's wind-down after start-up (a spare pass, then 2.5 s idle).
SETTLE = 5.0


def use_config(name):
    """Puts the demo's files into the media directory's config, or takes them out."""
    if not demo_dir:
        return
    for f in os.listdir(demo_dir):
        target = os.path.join(config_dir, f)
        if name == "demo":
            shutil.copy(os.path.join(demo_dir, f), target)
        elif os.path.exists(target):
            os.unlink(target)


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
    """{tid: (name, context switches, cpu ns)}: the CPU time is the
    scheduler's run time of the thread (schedstat), exact to the
    nanosecond where the tick counts of stat are 10 ms apart."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                st = {k: v.strip() for k, _, v in (l.partition(":") for l in f)}
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ran_ns = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
        switches = int(st["voluntary_ctxt_switches"]) + int(st["nonvoluntary_ctxt_switches"])
        out[tid] = (st["Name"], switches, ran_ns)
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
    # Per thread name (threads that never named themselves carry the
    # program's name): wake-ups a second, CPU microseconds a second, count.
    per_thread = {}
    total_switches = total_ns = 0
    for tid, (tname, sw, cpu) in after.items():
        b = before.get(tid, (tname, 0, 0))
        woke, ran = sw - b[1], cpu - b[2]
        total_switches += woke
        total_ns += ran
        w, c, n = per_thread.get(tname, (0.0, 0.0, 0))
        per_thread[tname] = (w + woke / elapsed, c + ran / 1000.0 / elapsed, n + 1)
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
        "wake-ups/s": total_switches / elapsed,
        "idle CPU %": 100.0 * total_ns / 1e9 / elapsed,
    }, per_thread, libs


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


daemons = [("zuvd " + c, [zuvd, "-f"], 32322, "/zuvd/version", None, c) for c in configs]
daemons.append(("olad", ["olad", "-c", ola_dir, "--no-register-with-dns-sd", "-l", "1"], 9090, "/", as_nobody, None))
results = {}
for name, argv, port, path, pre, config in daemons:
    if config:
        use_config(config)
    for i in range(runs):
        figures, per_thread, libs = measure(name, argv, port, path, pre)
        results.setdefault(name, []).append((figures, per_thread, libs))
        print("%s run %d: " % (name, i + 1) + ", ".join("%s %.2f" % kv for kv in figures.items()), flush=True)


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


print()
for name in results:
    for key in results[name][0][0]:
        values = sorted(r[0][key] for r in results[name])
        print("%-10s %-22s min %8.3f  median %8.3f  max %8.3f" % (name, key, values[0], median(values), values[-1]))
if "olad" in results:
    med = lambda n, k: median(r[0][k] for r in results[n])
    for name in results:
        if name == "olad":
            continue
        for key in ("VmRSS MB", "libraries", "first HTTP answer ms", "wake-ups/s", "idle CPU %"):
            print("%s / olad %-22s %.2f" % (name, key, med(name, key) / max(med("olad", key), 1e-9)))
print()
for name in results:
    names = sorted({t for r in results[name] for t in r[1]})
    rows = []
    for t in names:
        woke = median(r[1].get(t, (0.0, 0.0, 0))[0] for r in results[name])
        cpu = median(r[1].get(t, (0.0, 0.0, 0))[1] for r in results[name])
        count = max(r[1].get(t, (0.0, 0.0, 0))[2] for r in results[name])
        rows.append((woke, cpu, count, t))
    print("%s per thread, median over %d runs of %.0f s:" % (name, len(results[name]), seconds))
    print("    %-20s %5s %12s %14s" % ("thread", "count", "wake-ups/s", "CPU us/s"))
    for woke, cpu, count, t in sorted(rows, key=lambda r: (-r[0], -r[1])):
        print("    %-20s %5d %12.3f %14.2f" % (t, count, woke, cpu))
    if os.environ.get("ZUV_REST_LIBS"):
        print("%s libraries mapped:\n    %s" % (name, "\n    ".join(sorted(results[name][-1][2]))))
