#!/usr/bin/env python3
"""The running daemon's HTTP API under load, run by zuvd-api.sh inside
namespaces of its own: starts zuvd on its processors, waits for its first
answer and for its start to settle, then for each path and number of
connections runs wrk for a moment to warm up and then for the measured
period, reading zuvd's CPU time (all its threads) before and after. Prints
one JSON line per figure. With --summary <results> <build>...: the median
of each figure over the rounds for each build, and the ratios to the first
build's."""
import json, os, re, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zuvd_speed import answered, cpu_ticks  # noqa: E402

# ZUV_API_PATHS (comma-separated) measures other paths: "/commandPresets"
# reads its file on every request.
PATHS = os.environ.get("ZUV_API_PATHS", "/zuvd/version,/zuvd/status").split(",")
CONNECTIONS = [1, 16, 64]


def wrk(cpus, connections, seconds, path):
    out = subprocess.run(["taskset", "-c", cpus, "wrk", "-t", str(min(2, connections)), "-c", str(connections),
                          "-d", "%ds" % seconds, "http://127.0.0.1:32322" + path],
                         capture_output=True, text=True, check=True).stdout
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rate = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
    failed = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    bad = (int(failed.group(1)) if failed else 0) + (sum(int(g) for g in errors.groups()) if errors else 0)
    return requests, rate, bad


def measure(zuvd, label):
    seconds = int(os.environ.get("ZUV_API_SECONDS", "10"))
    zuvd_cpus = os.environ.get("ZUV_API_ZUVD_CPUS", "0,1")
    wrk_cpus = os.environ.get("ZUV_API_WRK_CPUS", "2,3")
    hz = os.sysconf("SC_CLK_TCK")
    daemon = subprocess.Popen(["taskset", "-c", zuvd_cpus, zuvd, "-f"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not answered():
            if time.monotonic() > deadline or daemon.poll() is not None:
                sys.exit("zuvd did not answer")
            time.sleep(0.05)
        # Past the start's discovery and the output thread's wind-down.
        time.sleep(5)
        for path in PATHS:
            for connections in CONNECTIONS:
                wrk(wrk_cpus, connections, 1, path)
                before = cpu_ticks(daemon.pid)
                requests, rate, bad = wrk(wrk_cpus, connections, seconds, path)
                used = cpu_ticks(daemon.pid) - before
                print(json.dumps({"build": label, "path": path, "connections": connections, "rate": rate,
                                  "requests": requests, "bad": bad,
                                  "cpu_us": 1e6 * used / hz / max(requests, 1)}), flush=True)
    finally:
        daemon.terminate()
        daemon.wait()


def summary(results, builds):
    figures = {}
    with open(results) as f:
        for line in f:
            r = json.loads(line)
            figures.setdefault((r["build"], r["path"], r["connections"]), []).append(r)
    first = builds[0]
    print("%-32s %-14s %5s %8s %15s %10s %13s %6s %8s %6s" % ("build", "path", "conns", "req/s", "(min-max)",
                                                                "CPU us/req", "(min-max)", "bad", "x req/s", "x CPU"))
    for build in builds:
        for path in PATHS:
            for connections in CONNECTIONS:
                runs = figures.get((build, path, connections), [])
                base = figures.get((first, path, connections), [])
                if not runs or not base:
                    continue
                rate = statistics.median(r["rate"] for r in runs)
                cpu = statistics.median(r["cpu_us"] for r in runs)
                base_rate = statistics.median(r["rate"] for r in base)
                base_cpu = statistics.median(r["cpu_us"] for r in base)
                print("%-32s %-14s %5d %8.0f %7.0f-%-7.0f %10.1f %6.1f-%-6.1f %6d %8.2f %6.2f" % (
                    build[-32:], path, connections, rate, min(r["rate"] for r in runs),
                    max(r["rate"] for r in runs), cpu, min(r["cpu_us"] for r in runs),
                    max(r["cpu_us"] for r in runs), sum(r["bad"] for r in runs), rate / base_rate, cpu / base_cpu))


if __name__ == "__main__":
    if sys.argv[1] == "--summary":
        summary(sys.argv[2], sys.argv[3:])
    else:
        measure(sys.argv[1], sys.argv[2])
