#!/usr/bin/env python3
"""Frame jitter of the daemon against a bare sender, under load.

The daemon (in a network namespace of its own, joined to a hub namespace by
a bridge) plays a 40 fps sequence out to N E1.31 universes sent by unicast
to a receiver in the hub namespace; then the bare sender (e131_floor_sender.c,
one sendmmsg a frame) sends the same universes from the same namespace. Both
run under the same policy (for example SCHED_FIFO 10) beside the same load
(stress-ng --cpu on the cores given). Printed for each: p99 and max of
|interval - frame time| of universe 1 at the receiver (kernel receive times),
over every interval and over those clear of the moments a core was taken
from under everything on it (stall_probe.c, one SCHED_FIFO 99 watcher a
core: on a virtual machine the host takes a virtual CPU away for up to
100 ms now and then, and no priority inside helps against that); the floor
sender also reports how late it woke itself. Needs root; run by
zuvd-jitter.sh. ZJ_DEBUG=1 prints the first intervals.

A loaded host is not the same from one twenty seconds to the next, so the
two measured one after the other can differ by what the host did
meanwhile. Each run therefore also measures them in turns (--mode
alternate, or both, the default): the daemon and the floor sender each
get a window of --window seconds, one after the other, --seconds / --window
times, the daemon stopped (SIGSTOP) while the floor sends and the floor not
running while the daemon does; the first second after each switch is left
out. Printed per window pair and for the run over all its windows.

With --trace (alternating, under --fifo) each window pair and run also
says where the frames' time went for each sender, from the kernel's
records (send_trace.py): the tick, the timer's lateness against its
deadline, wake-up to running, running to its first send (split into the
return of the wait's call and its own work), that send to universe 1's
arrival, and the deadline to the first send, p50/p99; a daemon worse than
the floor in the same pair by "own" is late by its own work, one worse by
the others alongside the floor is late by the host or its wait. Each run then
splits the daemon's run->send into the steps of its send path, with its
waits and page faults, gives the share of slow frames (run->send above
--slow-ms) and each step's mean over them, and the slowest frames split
(--no-split leaves the probes out, and with them their cost to the
daemon's own work).

With --same-core the daemon's output thread (it sends the frames) and the
floor sender send from one core in each comparison: the output thread is
pinned to it, the daemon's other threads to the rest of --cores, the floor
sender to it; each comparison (a window pair, or a run one after the other)
takes the next core of the list in turn ("auto": the cores of --cores);
with --whole every thread of the daemon goes to that core. On a
virtual machine the cores differ, and not always the same ones
(core_speed.py), so the two otherwise face different cores.

    zuvd_jitter.py <build dir> [--universes 512] [--seconds 20] [--fifo 10]
        [--stress-cpus 6] [--cores 2-7] [--runs 1] [--only zuvd|floor] [--no-stall-probe]
        [--mode both|sequential|alternate] [--window 4] [--same-core auto|LIST [--whole]]
        [--trace [--no-split]]
"""
import argparse, os, select, shutil, signal, socket, struct, subprocess, sys, tempfile, time, zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zuvd_remote_offset import (Lan, Daemon, OUTPUT_THREAD, SO_TIMESTAMPNS, kernel_receive_ms, SameCore, StallProbe,  # noqa: E402
                                hub_socket, parse_cores)
from send_trace import DaemonSteps, SendTrace, describe, describe_slowest, describe_steps, thread_ids  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FPS = 40
STEP_MS = 25


def write_sequence(path, channels, frames):
    """A version 2 sequence, zlib blocks of 20 frames; universe 1 carries the frame number."""
    per_block = 20
    blocks = []
    for first in range(0, frames, per_block):
        raw = bytearray()
        for n in range(first, min(frames, first + per_block)):
            frame = bytearray(channels)
            frame[0], frame[1], frame[2] = n >> 8, n & 0xFF, 0xA5
            for c in range(3, min(channels, 512)):
                frame[c] = (n + c) & 0xFF
            raw += frame
        blocks.append((first, zlib.compress(bytes(raw), 1)))
    slots = len(blocks)
    offset = 32 + 8 * slots
    offset += (-offset) % 4
    with open(path, "wb") as f:
        f.write(b"PSEQ" + struct.pack("<HBBHIIBB", offset, 0, 2, 32 + 8 * slots, channels, frames, STEP_MS, 0))
        f.write(struct.pack("<BBBBQ", 2 | ((slots >> 8) << 4), slots & 0xFF, 0, 0, 0x5A5A))
        for first, data in blocks:
            f.write(struct.pack("<II", first, len(data)))
        f.write(b"\0" * (offset - 32 - 8 * slots))
        for _, data in blocks:
            f.write(data)


class UniverseOne:
    """Kernel receive times (ms) of universe 1's packets at the hub."""

    def __init__(self, hub_ns):
        self.sock = hub_socket(hub_ns, 32 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        # Room for seconds of every universe: a packet of universe 1 lost
        # here would count as a late frame.
        self.sock.setsockopt(socket.SOL_SOCKET, 33, 256 << 20)  # SO_RCVBUFFORCE
        self.sock.setblocking(False)

    def drain(self):
        self.collect(0.2)

    def collect(self, seconds):
        times = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return times
            select.select([self.sock], [], [], min(left, 0.05))
            while True:
                try:
                    data, anc, _, _ = self.sock.recvmsg(700, 64)
                except BlockingIOError:
                    break
                if len(data) < 126 or data[113] != 0 or data[114] != 1:
                    continue
                when = kernel_receive_ms(anc)
                if when is not None:
                    times.append(when)


def p99_max(deviations):
    if not deviations:
        return float("nan"), float("nan")
    deviations = sorted(deviations)
    return deviations[min(len(deviations) - 1, int(round(0.99 * (len(deviations) - 1))))], deviations[-1]


def deviations(times, probe):
    """|interval - frame time| of every interval, and of those clear of a
    stalled core (None without a probe)."""
    if os.environ.get("ZJ_DEBUG"):
        print("intervals:", " ".join("%.1f" % (b - a) for a, b in zip(times[:60], times[1:61])))
    pairs = list(zip(times, times[1:]))
    every = [abs((b - a) - STEP_MS) for a, b in pairs]
    # A stalled sender is late into the interval after the stall too, as it
    # catches up: a frame's margin on either side.
    kept = [abs((b - a) - STEP_MS) for a, b in pairs if not probe.overlaps(a, b, STEP_MS)] if probe else None
    return every, kept


def summary(every, kept):
    """(p99, max, intervals) over all intervals and over those clear of a
    stalled core (None without a probe); None without intervals."""
    if not every:
        return None
    return p99_max(every) + (len(every),), (p99_max(kept) + (len(kept),) if kept is not None else None)


def jitter(times, probe):
    return summary(*deviations(times, probe))


def universes_config(count, hub_ip):
    items = ",".join('{"type":1,"id":%d,"channelCount":512,"startChannel":%d,"address":"%s"}' %
                     (u + 1, u * 512 + 1, hub_ip) for u in range(count))
    return ('{"channelOutputs":[{"type":"universes","enabled":1,"interface":"eth0","startChannel":1,'
            '"channelCount":%d,"universes":[%s]}]}' % (count * 512, items))


def prefix(args, core=None):
    """taskset and chrt before a sender; `core`, when given, alone."""
    p = ["taskset", "-c", args.cores if core is None else str(core)]
    if args.fifo > 0:
        p += ["chrt", "-f", str(args.fifo)]
    return p


def run_zuvd(args, lan, ns, hub_ip, receiver, workdir, probe, cores, core):
    d = Daemon(args.build, workdir, ns, "jitter-bench")
    write_sequence(d.media + "/sequences/show.vseq", args.universes * 512, int((args.seconds + 30) * FPS))
    d.start("player", hub_ip, outputs=universes_config(args.universes, hub_ip), prefix=prefix(args))
    try:
        d.wait_ready()
        d.command("StartSequence,show.vseq,0")
        tids = cores.pin(d.proc.pid, core, args.cores)
        receiver.collect(3.0)
        tids = cores.pin(d.proc.pid, core, args.cores)
        r = jitter(receiver.collect(args.seconds), probe)
        SameCore.check(d.proc.pid, tids, core)
        return r
    finally:
        d.stop()


def ratio(a, b):
    return a / b if b > 0 else float("nan")


def run_alternating(args, ns, hub_ip, receiver, workdir, floor, probe, run, cores):
    """The daemon and the floor sender in turns (see the module's text);
    prints each window pair and the run's figures over all windows."""
    settle = 1.0
    pairs = max(1, int(round(args.seconds / args.window)))
    d = Daemon(args.build, workdir, ns, "jitter-alt")
    write_sequence(d.media + "/sequences/show.vseq", args.universes * 512,
                   int((pairs * 2 * (args.window + settle + 1) + 40) * FPS))
    d.start("player", hub_ip, outputs=universes_config(args.universes, hub_ip), prefix=prefix(args))
    zuvd = ([], [])
    base = ([], [])
    # Per window pair, for --trace: (the daemon's output thread ids, its
    # receive times, the floor's pid, its receive times).
    traced = []
    trace = SendTrace(workdir) if args.trace else None
    steps = None
    try:
        # Inside, so that probes that cannot be set still stop the daemon.
        steps = DaemonSteps(workdir, d.proc.pid, args.build) if args.trace and args.split else None
        d.wait_ready()
        d.command("StartSequence,show.vseq,0")
        receiver.collect(3.0)
        for pair in range(pairs):
            core = cores.next()
            # Moved while stopped; threads born since take their maker's cores.
            tids = cores.pin(d.proc.pid, core, args.cores)
            # The daemon's window: it goes on from where it was stopped (a
            # stop longer than a frame starts its tick schedule afresh).
            os.kill(d.proc.pid, signal.SIGCONT)
            receiver.collect(settle)
            z_times = receiver.collect(args.window)
            z = deviations(z_times, probe)
            os.kill(d.proc.pid, signal.SIGSTOP)
            SameCore.check(d.proc.pid, tids, core)
            receiver.drain()
            p = subprocess.Popen(["ip", "netns", "exec", ns] + prefix(args, core) +
                                 [floor, hub_ip, str(args.universes), str(FPS), str(settle + args.window + 0.5)])
            try:
                receiver.collect(settle)
                f_times = receiver.collect(args.window)
                f = deviations(f_times, probe)
            finally:
                p.wait()
            if trace:
                traced.append((pair + 1, core, tids or thread_ids(d.proc.pid, OUTPUT_THREAD), z_times, p.pid, f_times))
            receiver.drain()
            for acc, dev in ((zuvd, z), (base, f)):
                acc[0].extend(dev[0])
                if dev[1] is not None:
                    acc[1].extend(dev[1])
            zs, fs = summary(*z), summary(*f)
            if not zs or not fs:
                print("run %d pair %d: no packets of universe 1 from %s" % (run, pair + 1, "zuvd" if not zs else "floor"),
                      flush=True)
                continue
            line = "run %d pair %d%s: p99 zuvd %.3f ms, floor %.3f ms, ratio %.2f" % (
                run, pair + 1, " core %d" % core if core is not None else "", zs[0][0], fs[0][0],
                ratio(zs[0][0], fs[0][0]))
            if zs[1] and fs[1]:
                line += "; clear of stalled cores: zuvd %.3f ms, floor %.3f ms, ratio %.2f (%d/%d intervals)" % (
                    zs[1][0], fs[1][0], ratio(zs[1][0], fs[1][0]), zs[1][2], fs[1][2])
            print(line, flush=True)
    finally:
        if d.proc and d.proc.poll() is None:
            os.kill(d.proc.pid, signal.SIGCONT)
        d.stop()
        if trace:
            trace.stop()
        if steps:
            steps.stop(trace)
    if trace:
        every = ([], [])
        for pair, core, z_tids, z_times, f_pid, f_times in traced:
            z_rows = [row for tid in z_tids for row in trace.frames(tid, z_times)]
            f_rows = trace.frames(f_pid, f_times)
            every[0].extend(z_rows)
            every[1].extend(f_rows)
            print("run %d pair %d%s, p50/p99 ms: zuvd %s; floor %s" % (
                run, pair, " core %d" % core if core is not None else "", describe(z_rows), describe(f_rows)),
                flush=True)
        print("run %d, p50/p99 ms: zuvd %s; floor %s" % (run, describe(every[0]), describe(every[1])), flush=True)
        if steps:
            print("run %d, zuvd run->send split: %s" % (run, describe_steps(steps, every[0], args.slow_ms)), flush=True)
            print("run %d, zuvd slowest frames:\n%s" % (run, describe_slowest(steps, every[0], 8)), flush=True)
    zs = summary(zuvd[0], zuvd[1] if probe else None)
    fs = summary(base[0], base[1] if probe else None)
    if not zs or not fs:
        print("run %d alternating: no packets of universe 1" % run, flush=True)
        return None
    line = ("run %d alternating %d x %g s: zuvd p99 %.3f ms, max %.3f ms, %d intervals; floor p99 %.3f ms, max %.3f ms, "
            "%d intervals; ratio %.2f" % ((run, pairs, args.window) + zs[0] + fs[0] + (ratio(zs[0][0], fs[0][0]),)))
    if zs[1] and fs[1]:
        line += ("; clear of stalled cores: zuvd p99 %.3f ms, max %.3f ms, %d intervals; floor p99 %.3f ms, max %.3f ms,"
                 " %d intervals; ratio %.2f" % (zs[1] + fs[1] + (ratio(zs[1][0], fs[1][0]),)))
    print(line, flush=True)
    return ratio(zs[0][0], fs[0][0]), (ratio(zs[1][0], fs[1][0]) if zs[1] and fs[1] else None)


def run_floor(args, ns, hub_ip, receiver, floor, probe, core=None):
    p = subprocess.Popen(["ip", "netns", "exec", ns] + prefix(args, core) +
                         [floor, hub_ip, str(args.universes), str(FPS), str(args.seconds + 3)])
    try:
        receiver.collect(2.0)
        return jitter(receiver.collect(args.seconds), probe)
    finally:
        p.wait()


def main():
    # A terminated run still removes its namespaces and stops the load.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--universes", type=int, default=512)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--fifo", type=int, default=10, help="SCHED_FIFO priority, 0 for normal")
    ap.add_argument("--stress-cpus", type=int, default=6, help="stress-ng --cpu workers, 0 for none")
    ap.add_argument("--cores", default="2-7")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--only", choices=("zuvd", "floor"))
    ap.add_argument("--stall-probe", action=argparse.BooleanOptionalAction, default=True,
                    help="leave out intervals over a stalled core (default on)")
    ap.add_argument("--mode", choices=("both", "sequential", "alternate"), default="both",
                    help="the daemon, then the floor, for --seconds each; or both in turns; or both ways")
    ap.add_argument("--window", type=float, default=4.0, help="seconds of each turn when alternating")
    ap.add_argument("--same-core", metavar="auto|LIST",
                    help="the output thread and the floor send from one core in each comparison, the cores of "
                         "LIST in turn (auto: those of --cores)")
    ap.add_argument("--whole", action="store_true",
                    help="with --same-core, every thread of the daemon on that core (as on a board of one core)")
    ap.add_argument("--trace", action="store_true",
                    help="alternating: where each sender's frames lost their time, from perf's records")
    ap.add_argument("--split", action=argparse.BooleanOptionalAction, default=True,
                    help="with --trace, split the daemon's run->send by probes on its send path (they add some "
                         "10-20 us each to it: --no-split to compare its own work with the floor's)")
    ap.add_argument("--slow-ms", type=float, default=1.0,
                    help="with --trace, a daemon's frame whose run->send is longer is a slow frame")
    args = ap.parse_args()
    if args.trace and not shutil.which("perf"):
        ap.error("--trace needs perf (Debian: linux-perf)")
    args.build = os.path.abspath(args.build)
    workdir = tempfile.mkdtemp(prefix="zuvd-jitter-", dir=args.build)
    floor = workdir + "/e131_floor_sender"
    subprocess.run(["cc", "-O2", "-o", floor, os.path.join(HERE, "..", "outputs", "e131_floor_sender.c")],
                   check=True)
    stress = None
    probe = None
    # The receiver reads under real-time priority too (below the senders'),
    # so that the load does not make it fall behind and drop packets.
    if args.fifo > 1:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(args.fifo - 1))
    lan = Lan()
    try:
        ns, _ = lan.add()
        hub_ip = lan.subnet + ".254"
        receiver = UniverseOne(lan.hub)
        if args.stress_cpus > 0:
            # The load itself runs at normal priority, whatever this process has.
            stress = subprocess.Popen(["chrt", "-o", "0", "taskset", "-c", args.cores, "stress-ng", "--cpu",
                                       str(args.stress_cpus),
                                       "--quiet", "--timeout", "%d" % (args.runs * (5 * args.seconds + 240))],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        if args.stall_probe:
            probe = StallProbe(workdir, parse_cores(args.cores), args.runs * (5 * args.seconds + 240))
        load = "%s, %s" % ("SCHED_FIFO %d" % args.fifo if args.fifo else "normal priority",
                           "stress-ng --cpu %d" % args.stress_cpus if args.stress_cpus else "idle")
        # Per run: zuvd / floor at the 99th percentile, over every interval
        # and clear of stalled cores, for the closing lines.
        ratios = {"alternating": [], "one after the other": []}
        cores = SameCore(args.same_core, args.cores, args.whole)
        for i in range(args.runs):
            if args.mode != "sequential" and not args.only:
                r = run_alternating(args, ns, hub_ip, receiver, workdir, floor, probe, i + 1, cores)
                if r:
                    ratios["alternating"].append(r)
            p99 = {}
            core = cores.next() if args.mode != "alternate" or args.only else None
            for who in ("zuvd", "floor"):
                if args.mode == "alternate" and not args.only:
                    continue
                if args.only and who != args.only:
                    continue
                r = (run_zuvd(args, lan, ns, hub_ip, receiver, workdir, probe, cores, core) if who == "zuvd" else
                     run_floor(args, ns, hub_ip, receiver, floor, probe, core))
                receiver.drain()
                if r:
                    every, clear = r
                    where = args.cores if core is None else "%s, sending from core %d" % (args.cores, core)
                    line = ("run %d %-5s %d universes (%s, cores %s): p99 |interval-%d ms| %.3f ms, max %.3f ms, "
                            "%d intervals" % ((i + 1, who, args.universes, load, where, STEP_MS) + every))
                    if clear:
                        line += "; clear of stalled cores: p99 %.3f ms, max %.3f ms, %d intervals" % clear
                    print(line, flush=True)
                    p99[who] = (every[0], clear[0] if clear else None)
                else:
                    print("run %d %-5s: no packets of universe 1" % (i + 1, who), flush=True)
            if "zuvd" in p99 and "floor" in p99:
                z, f = p99["zuvd"], p99["floor"]
                ratios["one after the other"].append(
                    (ratio(z[0], f[0]), ratio(z[1], f[1]) if z[1] is not None and f[1] is not None else None))
        for how, rs in ratios.items():
            if not rs:
                continue
            line = "zuvd / floor p99, %s, run by run: %s" % (how, " ".join("%.2f" % r[0] for r in rs))
            clear = [r[1] for r in rs if r[1] is not None]
            if clear:
                line += "; clear of stalled cores: %s (%d of %d runs within 1.5)" % (
                    " ".join("%.2f" % r for r in clear), sum(1 for r in clear if r <= 1.5), len(clear))
            print(line, flush=True)
    finally:
        if probe:
            probe.stop()
        if stress:
            stress.terminate()
            stress.wait()
        lan.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
