#!/usr/bin/env python3
"""Is every core equally fast for the kernel's send, and does that hold?

On a virtual machine the virtual CPUs sit on host cores shared with other
guests, so one core can cost more CPU time for the same work than another,
for a while or for good. This sends with the bare E1.31 sender
(e131_floor_sender.c, same namespaces as zuvd_e131_cpu.py) pinned to each
core in turn, round after round, so each core is measured several times
between the others; before each window core_probe.c times plain user-space
work and a system call on the same core. Printed per round and core, then
per core min/median/max over the rounds and how far the cores are apart.
Needs root.

    core_speed.py <build dir> [--cores 2-7] [--rounds 4] [--universes 512] [--window 4]
"""
import argparse, os, shutil, signal, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zuvd_remote_offset import Lan, parse_cores  # noqa: E402
from zuvd_e131_cpu import Sink, cpu_over, FPS  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def probe(binary, core):
    out = subprocess.run(["taskset", "-c", str(core), binary, "100000000"], check=True, stdout=subprocess.PIPE,
                         text=True).stdout.split()
    return float(out[1]), float(out[3])


def floor_window(floor, ns, hub_ip, core, universes, window, settle=1.0):
    """The floor sender's CPU a universe-frame (s) pinned to core."""
    p = subprocess.Popen(["ip", "netns", "exec", ns, "taskset", "-c", str(core), floor, hub_ip, str(universes),
                          str(FPS), str(settle + window + 0.5)], stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        cpu, wall = cpu_over(p.pid, window)
        return cpu / (wall * FPS * universes)
    finally:
        p.wait()


def mmm(values, fmt="%.2f"):
    v = sorted(values)
    return (fmt + " / " + fmt + " / " + fmt) % (v[0], statistics.median(v), v[-1])


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("build", help="a directory for the compiled helpers (a build tree)")
    ap.add_argument("--cores", default="2-7")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--universes", type=int, default=512)
    ap.add_argument("--window", type=float, default=4.0, help="seconds of sending measured per core and round")
    args = ap.parse_args()
    cores = parse_cores(args.cores)
    workdir = tempfile.mkdtemp(prefix="core-speed-", dir=os.path.abspath(args.build))
    floor, prober = workdir + "/e131_floor_sender", workdir + "/core_probe"
    subprocess.run(["cc", "-O2", "-o", floor, os.path.join(HERE, "..", "outputs", "e131_floor_sender.c")],
                   check=True)
    subprocess.run(["cc", "-O2", "-o", prober, os.path.join(HERE, "core_probe.c")], check=True)
    lan = Lan()
    figures = {c: [] for c in cores}  # core: [(floor us, user ns, syscall ns, load)]
    try:
        ns, _ = lan.add()
        hub_ip = lan.subnet + ".254"
        sink = Sink(lan.hub)  # noqa: F841 (held open for the rounds)
        for r in range(args.rounds):
            # Each round starts one core further on, so no core is always
            # measured first or right after the same neighbour.
            order = cores[r % len(cores):] + cores[:r % len(cores)]
            for c in order:
                user, sys_ns = probe(prober, c)
                f = floor_window(floor, ns, hub_ip, c, args.universes, args.window)
                figures[c].append((f * 1e6, user, sys_ns, load()))
                print("round %d core %d: floor %.3f us a universe-frame, user %.3f ns, syscall %.0f ns, load %.2f"
                      % ((r + 1, c) + figures[c][-1]), flush=True)
        print("%d universes, %d rounds of %g s per core; floor us a universe-frame, user-loop ns, getppid ns "
              "(min / median / max):" % (args.universes, args.rounds, args.window))
        for c in cores:
            v = figures[c]
            print("  core %d: floor %s; user %s; syscall %s; rounds %s" %
                  (c, mmm([x[0] for x in v], "%.3f"), mmm([x[1] for x in v], "%.3f"), mmm([x[2] for x in v], "%.0f"),
                   " ".join("%.2f" % x[0] for x in v)))
        medians = {c: statistics.median(x[0] for x in figures[c]) for c in cores}
        fast, slow = min(medians, key=medians.get), max(medians, key=medians.get)
        print("slowest core by median %d (%.3f us), fastest %d (%.3f us): %.2fx" %
              (slow, medians[slow], fast, medians[fast], medians[slow] / medians[fast]))
        # A core's own rank from round to round: stable cores keep theirs.
        for r in range(args.rounds):
            ranked = sorted(cores, key=lambda c: figures[c][r][0])
            print("  round %d, fastest to slowest: %s" % (r + 1, " ".join(str(c) for c in ranked)))
    finally:
        lan.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
