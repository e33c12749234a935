#!/usr/bin/env python3
"""An overlay effect's step inside the daemon against effectmodes_bench.

Run by zuvd-effects.sh inside namespaces of its own. The daemon has one
255 x 255 model ("Matrix"); each effect in turn is started on it (the
argument defaults its description gives; "Color Fade" fading in for an
hour and "Bars" crossing 30 times an hour, so that every step redraws the
whole model) and, after a second to settle, the CPU the effect thread
("ZUV-OverlayME") spends is read from its scheduler statistics
(/proc/<pid>/task/<tid>/schedstat, nanoseconds) over each window and
divided by the steps the effect takes in it (one a frame, 50 ms at the
daemon's default 20 frames a second, for the engine's modes; 25 ms for
"Color Fade" and "Bars"; effects that step otherwise are left out). The
thread's voluntary context switches a step are printed beside: it waits
once a step, so more than one means waits on locks.

Right after an engine mode's windows the effect is stopped and
effectmodes_bench draws the same mode at 255 x 255 back to back (CPU time a
frame), so both figures come from the same minute of a shared host. A table
then gives, per effect, the daemon's step (min / median / max over the
windows), the benchmark's frame and the ratio of their medians.

Part of any step in the daemon is the wake-up itself, which a benchmark
drawing frame after frame never pays: wake_probe.c measures what a thread
that only waits at the same period costs a wake, at the start and the end of
the run; "less wake" gives the ratio with the larger of the two taken off.
A mode drawn once a step also finds its tables and pixels gone from the
caches after each wait: "paced" is effectmodes_bench drawing one frame every
step (--pace_ms, the waits not counted), so "ratio paced" is what the daemon
adds around the mode at the same cadence.

    zuvd_effects.py <zuvd> <effectmodes_bench> <seconds> <windows> [regex] [perf dir]
"""
import json, os, re, signal, socket, statistics, subprocess, sys, tempfile, time, urllib.parse

zuvd, bench = sys.argv[1], sys.argv[2]
seconds, windows = float(sys.argv[3]), int(sys.argv[4])
pattern = re.compile(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[5] else None
perf_dir = sys.argv[6] if len(sys.argv) > 6 and sys.argv[6] else None
HERE = os.path.dirname(os.path.abspath(__file__))
SETTLE_S = 1.0
ENGINE_STEP_MS = 50.0  # one frame at the default 20 frames a second
MODEL = "Matrix"
# The built-in effects that redraw the whole model each step, with values
# that keep them going; the others (Text renders once, Stop Effects ends,
# Blink steps by its period) are not per-frame work.
BUILT_IN = {
    "Color Fade": (["#FF8040", "3600000", "0"], 25.0),
    "Bars": (["Up", "3600000", "30", "1", "3", "#FF0000", "#00FF00", "#0000FF", "#FFFFFF", "#000000"], 25.0),
}


def http(method, path, body=None):
    s = socket.create_connection(("127.0.0.1", 32322), timeout=10)
    data = body.encode() if body is not None else b""
    head = "%s %s HTTP/1.0\r\nHost: x\r\nContent-Length: %d\r\n" % (method, path, len(data))
    if body is not None:
        head += "Content-Type: application/json\r\n"
    s.sendall(head.encode() + b"\r\n" + data)
    chunks = []
    while True:
        c = s.recv(65536)
        if not c:
            break
        chunks.append(c)
    s.close()
    raw = b"".join(chunks)
    headers, _, content = raw.partition(b"\r\n\r\n")
    status = int(headers.split()[1]) if headers.startswith(b"HTTP/") else 0
    return status, content.decode("utf-8", "replace")


def wait_answering(p):
    deadline = time.monotonic() + 60
    while True:
        try:
            if http("GET", "/zuvd/version")[0] == 200:
                return
        except OSError:
            pass
        if p.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("zuvd did not answer")
        time.sleep(0.01)


def effect_values(name):
    """The values a client would send by default, from the description."""
    if name in BUILT_IN:
        return BUILT_IN[name]
    if not name.startswith("WLED"):
        return None
    status, text = http("GET", "/overlays/effects/" + urllib.parse.quote(name))
    if status != 200:
        return None
    values = []
    for arg in json.loads(text).get("args", []):
        if "default" in arg:
            values.append(str(arg["default"]))
        elif arg.get("contents"):
            values.append(arg["contents"][0])
        else:
            values.append("Hello")
    return values, ENGINE_STEP_MS


def effect_thread(pid):
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == "ZUV-OverlayME":
                    return int(tid)
        except OSError:
            pass
    return None


def thread_figures(pid, tid):
    """(CPU ns, voluntary context switches) of the thread so far."""
    with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
        ns = int(f.read().split()[0])
    voluntary = 0
    with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                voluntary = int(line.split()[1])
    return ns, voluntary


def measure(pid, name, values, step_ms):
    body = json.dumps([MODEL, "Enabled", name] + values)
    status, reply = http("POST", "/command/Overlay%20Model%20Effect", body)
    if status != 200:
        print("%s: not started (%d %s)" % (name, status, reply), flush=True)
        return None
    time.sleep(SETTLE_S)
    tid = effect_thread(pid)
    if tid is None:
        raise SystemExit("no effect thread")
    steps_ms, switches = [], []
    for w in range(windows):
        perf = None
        if perf_dir and w == windows - 1:
            out = os.path.join(perf_dir, re.sub(r"[^A-Za-z0-9]+", "_", name).strip("_") + ".data")
            perf = subprocess.Popen(["perf", "record", "-g", "-q", "-e", "cpu-clock", "-o", out, "-t", str(tid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ns0, v0 = thread_figures(pid, tid)
        t0 = time.monotonic()
        time.sleep(seconds)
        ns1, v1 = thread_figures(pid, tid)
        t1 = time.monotonic()
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        steps = (t1 - t0) * 1000.0 / step_ms
        steps_ms.append((ns1 - ns0) / 1e6 / steps)
        switches.append((v1 - v0) / steps)
    print("%-40s daemon %7.3f ms a step (windows: %s), %.2f switches a step" %
          (name, statistics.median(steps_ms), " ".join("%.3f" % s for s in steps_ms), statistics.median(switches)),
          flush=True)
    return steps_ms


def bench_frame(mode, pace_ms=0):
    """CPU ms of a 255 x 255 frame of the mode from effectmodes_bench, back
    to back or one frame every pace_ms."""
    args = [bench, "--benchmark_filter=^%d_.*/255(/|$)" % mode, "--benchmark_format=json"]
    if pace_ms:
        args.append("--pace_ms=%d" % pace_ms)
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    for b in json.loads(out)["benchmarks"]:
        return b["cpu_time"]
    return None


def stop_effect():
    """Leaves the effect thread idle: "Stop Effects" ends after two calls."""
    http("POST", "/command/Overlay%20Model%20Effect", json.dumps([MODEL, "false", "Stop Effects"]))
    time.sleep(0.2)


def wake_floor(period_ms, seconds=4.0):
    out = subprocess.run([probe, str(int(period_ms)), str(seconds)], check=True, stdout=subprocess.PIPE).stdout
    return float(out.split()[0])


def bench_ids():
    """{effect name in the daemon: mode id} from effectmodes_bench's list."""
    out = subprocess.run([bench, "--benchmark_list_tests=true", "--benchmark_filter=/255$"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    ids = {}
    for line in out.splitlines():
        m = re.match(r"^(\d+)_(.*)/255$", line)
        if m:
            mode = int(m.group(1))
            prefix = "WLED - " if mode < 128 else "WLED\u266a - "
            ids[prefix + m.group(2).replace("+", "-Plus")] = mode
    return ids


probe = os.path.join(tempfile.mkdtemp(), "wake_probe")
subprocess.run(["cc", "-O2", "-pthread", "-o", probe, os.path.join(HERE, "wake_probe.c")], check=True)
floors = {period: [wake_floor(period)] for period in (25.0, ENGINE_STEP_MS)}
print("wake floor: " + ", ".join("%.3f ms a wake at %d ms" % (f[0], p) for p, f in floors.items()), flush=True)
ids = bench_ids()
p = subprocess.Popen([zuvd, "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
results = {}
try:
    wait_answering(p)
    names = json.loads(http("GET", "/overlays/effects")[1])
    if pattern:
        names = [n for n in names if pattern.search(n)]
    for name in names:
        spec = effect_values(name)
        if spec is None:
            continue
        figures = measure(p.pid, name, *spec)
        if not figures:
            continue
        frame = paced = None
        if name in ids:
            stop_effect()
            frame = bench_frame(ids[name])
            paced = bench_frame(ids[name], int(spec[1]))
        results[name] = (figures, spec[1], frame, paced)
    # Colour fades fill through the model's overlay buffer once it has one
    # (an engine effect made it): that way too.
    if "Color Fade" in results and any(n.startswith("WLED") for n in results):
        figures = measure(p.pid, "Color Fade", *BUILT_IN["Color Fade"])
        if figures:
            results["Color Fade, overlay buffer"] = (figures, BUILT_IN["Color Fade"][1], None, None)
finally:
    os.killpg(p.pid, signal.SIGTERM)
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
for period in floors:
    floors[period].append(wake_floor(period))
print("wake floor at the end: " + ", ".join("%.3f ms a wake at %d ms" % (f[1], p) for p, f in floors.items()))

print()
print("%-40s %27s %9s %7s %10s %9s %7s" % ("effect (255 x 255)", "daemon ms a step min/med/max", "bench ms", "ratio",
                                           "less wake", "paced ms", "ratio"))
ratios, net, at_pace = [], [], []
for name, (figures, period, frame, paced) in results.items():
    med = statistics.median(figures)
    line = "%-40s %9.3f %8.3f %8.3f" % (name, min(figures), med, max(figures))
    if frame:
        floor = max(floors[period])
        ratios.append(med / frame)
        net.append((med - floor) / frame)
        line += " %9.3f %7.2f %10.2f" % (frame, med / frame, (med - floor) / frame)
    if frame and paced:
        at_pace.append(med / paced)
        line += " %9.3f %7.2f" % (paced, med / paced)
    print(line)
for label, values in (("daemon / bench", ratios), ("daemon less wake / bench", net), ("daemon / paced bench",
                                                                                      at_pace)):
    if values:
        values.sort()
        print("%s over %d modes: min %.2f  median %.2f  max %.2f" %
              (label, len(values), values[0], values[len(values) // 2], values[-1]))
