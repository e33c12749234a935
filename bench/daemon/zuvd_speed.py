#!/usr/bin/env python3
"""Speed of the daemon: time from exec to the first answered HTTP request,
and CPU used while idle over a period. Run by zuvd-speed.sh inside network
and mount namespaces of its own; prints one line per figure."""
import os, socket, subprocess, sys, time

def answered():
    try:
        s = socket.create_connection(("127.0.0.1", 32322), timeout=1)
        s.sendall(b"GET /zuvd/version HTTP/1.0\r\nHost: x\r\n\r\n")
        data = s.recv(64)
        s.close()
        return data.startswith(b"HTTP/1.") and b" 200" in data[:16]
    except OSError:
        return False

def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def main():
    zuvd, seconds = sys.argv[1], float(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    times = []
    for i in range(runs):
        t0 = time.monotonic()
        p = subprocess.Popen([zuvd, "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not answered():
            time.sleep(0.001)
        times.append((time.monotonic() - t0) * 1000)
        if i < runs - 1:
            p.terminate(); p.wait()
    times.sort()
    print("exec to first HTTP answer: median %.1f ms (min %.1f, max %.1f, %d runs)" % (times[len(times)//2], times[0], times[-1], runs))
    time.sleep(2)
    hz = os.sysconf("SC_CLK_TCK")
    c0, w0 = cpu_ticks(p.pid), time.monotonic()
    time.sleep(seconds)
    c1, w1 = cpu_ticks(p.pid), time.monotonic()
    print("idle CPU over %.0f s: %.3f%% of one core (%d ticks)" % (w1 - w0, 100.0 * (c1 - c0) / hz / (w1 - w0), c1 - c0))
    p.terminate(); p.wait()


if __name__ == "__main__":
    main()
