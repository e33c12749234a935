#!/usr/bin/env python3
"""CPU of the daemon's E1.31 send path against a bare sendmmsg sender.

The daemon (in a network namespace of its own, joined to a hub namespace by
a bridge) plays a 40 fps sequence out to N E1.31 universes of 512 channels,
sent by unicast to the hub (or to the universes' multicast groups); then the
bare sender (e131_floor_sender.c, one sendmmsg a frame) sends the same
universes at the same rate from the same namespace. For each, the CPU time of
all its threads over a window of steady play (the per-thread scheduler
statistics, nanoseconds) is divided by the universe-frames of the window.
Printed per run and universe count, then min/median/max over the runs of
each figure and of their ratio. Needs root; run by zuvd-e131-cpu.sh.

With --perf DIR the daemon and the bare sender of each last run (of its
last window pair with --alternate) are also recorded with `perf record -g`
over the window (DIR/zuvd-<universes>.data, DIR/floor-<universes>.data).

    zuvd_e131_cpu.py <build dir> [--universes 256,512,1000] [--seconds 20]
        [--runs 3] [--cores 2-7] [--transport unicast|multicast] [--perf DIR] [--threads]
        [--alternate WINDOW] [--same-core auto|LIST [--whole]]

With --alternate the daemon and the bare sender are measured in turns of
WINDOW seconds within each run (see run_alternating).

With --same-core the daemon's output thread (it sends the frames) and the
bare sender send from one core in each comparison: the output thread is
pinned to that core, the daemon's other threads to the rest of --cores, and
the bare sender to the core (with --whole, every thread of the daemon goes
to that core, as on a board of one core). On a virtual machine the cores
are not equally fast for the kernel's send, and which is fast changes with
the host's load (core_speed.py), so a daemon whose output thread sits on a
slow core for its whole life otherwise compares badly with a floor that
landed elsewhere. Each comparison (a window pair with --alternate, else a
run) takes the next core of the list in turn ("auto": the cores of
--cores). The whole daemon's CPU is still what is compared; the output
thread's share is printed beside it.
"""
import argparse, glob, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zuvd_remote_offset import Lan, Daemon, OUTPUT_THREAD, SameCore, hub_socket  # noqa: E402
from zuvd_jitter import write_sequence, FPS  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WARM_UP_S = 3.0
THREADS = False  # --threads: CPU and context switches of each thread


def cpu_ns(pid):
    """{thread directory: (name, CPU ns, context switches)} of pid's threads so far."""
    out = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(task + "/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(task + "/comm") as f:
                name = f.read().strip()
            switches = 0
            with open(task + "/status") as f:
                for line in f:
                    if "ctxt_switches:" in line:
                        switches += int(line.split()[-1])
            out[task] = (name, ns, switches)
        except (OSError, ValueError, IndexError):
            pass
    return out


def cpu_over(pid, seconds, perf_out=None, shares=None):
    """(CPU seconds, wall seconds) of pid's threads over a window; threads
    born inside it count from zero. `shares`, a dict, receives the CPU
    seconds of each thread name."""
    perf = None
    if perf_out:
        perf = subprocess.Popen(["perf", "record", "-g", "-q", "-o", perf_out, "-p", str(pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    before, t0 = cpu_ns(pid), time.monotonic()
    time.sleep(seconds)
    after, t1 = cpu_ns(pid), time.monotonic()
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    used = sum(v[1] - before.get(k, (0, 0, 0))[1] for k, v in after.items())
    if shares is not None:
        for k, (name, ns, _) in after.items():
            shares[name] = shares.get(name, 0.0) + (ns - before.get(k, (name, 0, 0))[1]) / 1e9
    if THREADS:
        per = {}
        for k, (name, ns, switches) in after.items():
            b = before.get(k, (name, 0, 0))
            p = per.setdefault(name, [0, 0])
            p[0] += ns - b[1]
            p[1] += switches - b[2]
        for name, (ns, switches) in sorted(per.items(), key=lambda i: -i[1][0]):
            print("    %-16s %6.2f%% of a core, %6.1f switches a second" %
                  (name, 100.0 * ns / 1e9 / (t1 - t0), switches / (t1 - t0)))
    return used / 1e9, t1 - t0


def universes_config(count, hub_ip, multicast):
    kind, address = (0, "") if multicast else (1, hub_ip)
    items = ",".join('{"type":%d,"id":%d,"channelCount":512,"startChannel":%d,"address":"%s"}' %
                     (kind, u + 1, u * 512 + 1, address) for u in range(count))
    return ('{"channelOutputs":[{"type":"universes","enabled":1,"interface":"eth0","startChannel":1,'
            '"channelCount":%d,"universes":[%s]}]}' % (count * 512, items))


class Sink:
    """A socket on the hub's E1.31 port that is never read: unicast packets
    end there without port-unreachable answers, and cost no reader."""

    def __init__(self, hub_ns):
        self.sock = hub_socket(hub_ns, None)


def udp_out(ns):
    """Datagrams sent so far from namespace ns (its /proc/net/snmp)."""
    text = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"], check=True, stdout=subprocess.PIPE,
                          text=True).stdout
    names, values = [line.split()[1:] for line in text.splitlines() if line.startswith("Udp:")][:2]
    return int(values[names.index("OutDatagrams")])


def check_sent(ns, before, wall, universes, who):
    """Fails when `who` sent under half of the universe-frames of a window of
    wall seconds (an output that did not open would otherwise look cheap)."""
    sent, expected = udp_out(ns) - before, wall * FPS * universes
    if sent < expected / 2:
        raise RuntimeError("%s sent %d datagrams in %.1f s, %d expected" % (who, sent, wall, expected))
    if sent < expected * 0.95:
        print("  (%s sent %.0f%% of the universe-frames)" % (who, 100.0 * sent / expected), flush=True)


def floor_cores(args, core):
    return str(core) if core is not None else args.cores


def run_zuvd(args, ns, hub_ip, universes, sequence, workdir, perf_out, cores, core):
    """(CPU seconds a universe-frame, output thread's share of it)."""
    d = Daemon(args.build, workdir, ns, "e131-cpu-bench")
    os.link(sequence, d.media + "/sequences/show.vseq")
    d.start("player", hub_ip, outputs=universes_config(universes, hub_ip, args.transport == "multicast"),
            prefix=["taskset", "-c", args.cores])
    try:
        d.wait_ready()
        d.command("StartSequence,show.vseq,0")
        tids = cores.pin(d.proc.pid, core, args.cores)
        time.sleep(WARM_UP_S)
        tids = cores.pin(d.proc.pid, core, args.cores)
        shares = {}
        sent = udp_out(ns)
        cpu, wall = cpu_over(d.proc.pid, args.seconds, perf_out, shares)
        if d.proc.poll() is not None:
            raise RuntimeError("the daemon exited during the run")
        check_sent(ns, sent, wall, universes, "the daemon")
        if core is not None:
            SameCore.check(d.proc.pid, tids, core)
        return cpu / (wall * FPS * universes), shares.get(OUTPUT_THREAD, 0.0) / cpu
    finally:
        d.stop()
        shutil.rmtree(d.root, ignore_errors=True)


def run_floor(args, ns, hub_ip, universes, floor, perf_out, core=None):
    target = "multicast" if args.transport == "multicast" else hub_ip
    p = subprocess.Popen(["ip", "netns", "exec", ns, "taskset", "-c", floor_cores(args, core), floor, target,
                          str(universes), str(FPS), str(WARM_UP_S + args.seconds + 2)])
    try:
        time.sleep(1.0)
        sent = udp_out(ns)
        cpu, wall = cpu_over(p.pid, args.seconds, perf_out)
        check_sent(ns, sent, wall, universes, "the floor")
        return cpu / (wall * FPS * universes)
    finally:
        p.wait()


def run_alternating(args, ns, hub_ip, universes, sequence, workdir, floor, cores, run, perf=None):
    """(zuvd, floor) seconds of CPU a universe-frame over --seconds / --window
    window pairs in turns, and the output thread's share of the daemon's: the
    daemon stopped (SIGSTOP) while a fresh floor sender sends, the first
    second after each switch left out. Load on a shared host changes within
    seconds, so windows next to each other compare fairly where twenty
    seconds after twenty do not. With --same-core each pair takes the next
    core of `cores` for both and prints its figures. `perf`, a pair of file
    names, records the last pair."""
    pairs = max(1, int(round(args.seconds / args.alternate)))
    settle = 1.0
    d = Daemon(args.build, workdir, ns, "e131-cpu-bench")
    os.link(sequence, d.media + "/sequences/show.vseq")
    d.start("player", hub_ip, outputs=universes_config(universes, hub_ip, args.transport == "multicast"),
            prefix=["taskset", "-c", args.cores])
    target = "multicast" if args.transport == "multicast" else hub_ip
    z_cpu = z_wall = f_cpu = f_wall = out_cpu = 0.0
    try:
        d.wait_ready()
        d.command("StartSequence,show.vseq,0")
        time.sleep(WARM_UP_S - settle)
        for pair in range(pairs):
            core = cores.next()
            # Moved while stopped; threads born since take their maker's cores.
            tids = cores.pin(d.proc.pid, core, args.cores)
            os.kill(d.proc.pid, signal.SIGCONT)
            time.sleep(settle)
            shares = {}
            last = perf if pair == pairs - 1 else None
            sent = udp_out(ns)
            cpu, wall = cpu_over(d.proc.pid, args.alternate, last and last[0], shares)
            os.kill(d.proc.pid, signal.SIGSTOP)
            if d.proc.poll() is not None:
                raise RuntimeError("the daemon exited during the run")
            check_sent(ns, sent, wall, universes, "the daemon")
            if core is not None:
                SameCore.check(d.proc.pid, tids, core)
            z_cpu, z_wall = z_cpu + cpu, z_wall + wall
            out_cpu += shares.get(OUTPUT_THREAD, 0.0)
            z = cpu / (wall * FPS * universes)
            out = shares.get(OUTPUT_THREAD, 0.0) / cpu if cpu else 0.0
            p = subprocess.Popen(["ip", "netns", "exec", ns, "taskset", "-c", floor_cores(args, core), floor, target,
                                  str(universes), str(FPS), str(settle + args.alternate + 0.5)])
            try:
                time.sleep(settle)
                sent = udp_out(ns)
                cpu, wall = cpu_over(p.pid, args.alternate, last and last[1])
                check_sent(ns, sent, wall, universes, "the floor")
                f_cpu, f_wall = f_cpu + cpu, f_wall + wall
            finally:
                p.wait()
            if core is not None:
                f = cpu / (wall * FPS * universes)
                print("  run %d pair %d core %d: zuvd %.3f us (output thread %.0f%%), floor %.3f us, ratio %.2f, "
                      "load %.2f" % (run, pair + 1, core, z * 1e6, 100 * out, f * 1e6, z / f, load()), flush=True)
        return z_cpu / (z_wall * FPS * universes), f_cpu / (f_wall * FPS * universes), out_cpu / z_cpu
    finally:
        os.kill(d.proc.pid, signal.SIGCONT)
        d.stop()
        shutil.rmtree(d.root, ignore_errors=True)


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def mmm(values, scale=1.0, fmt="%.2f"):
    v = sorted(x * scale for x in values)
    return (fmt + " / " + fmt + " / " + fmt) % (v[0], statistics.median(v), v[-1])


def main():
    # A terminated run still removes its namespaces.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--universes", default="256,512,1000")
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cores", default="2-7")
    ap.add_argument("--transport", choices=("unicast", "multicast"), default="unicast")
    ap.add_argument("--perf", metavar="DIR")
    ap.add_argument("--threads", action="store_true", help="print each thread's CPU and context switches")
    ap.add_argument("--alternate", type=float, metavar="WINDOW",
                    help="measure the daemon and the floor in turns, windows of WINDOW seconds")
    ap.add_argument("--same-core", metavar="auto|LIST",
                    help="the output thread and the floor send from one core in each comparison, the cores of "
                         "LIST in turn (auto: those of --cores)")
    ap.add_argument("--whole", action="store_true",
                    help="with --same-core, every thread of the daemon on that core (as on a board of one core)")
    args = ap.parse_args()
    global THREADS
    THREADS = args.threads
    args.build = os.path.abspath(args.build)
    counts = [int(c) for c in args.universes.split(",")]
    workdir = tempfile.mkdtemp(prefix="zuvd-e131-cpu-", dir=args.build)
    floor = workdir + "/e131_floor_sender"
    subprocess.run(["cc", "-O2", "-o", floor, os.path.join(HERE, "..", "outputs", "e131_floor_sender.c")],
                   check=True)
    if args.perf:
        os.makedirs(args.perf, exist_ok=True)
    lan = Lan()
    try:
        ns, _ = lan.add()
        hub_ip = lan.subnet + ".254"
        sink = Sink(lan.hub)  # noqa: F841 (held open for the runs)
        results = {}
        cores = SameCore(args.same_core, args.cores, args.whole)
        how = "cores %s" % args.cores
        if cores.cores:
            how += ", %s and floor on one core of %s in turn" % ("whole daemon" if args.whole else "output thread",
                                                                  ",".join(str(c) for c in cores.cores))
        for universes in counts:
            sequence = "%s/show-%d.vseq" % (workdir, universes)
            played = 2 * args.seconds + 4 * args.seconds / args.alternate if args.alternate else args.seconds
            write_sequence(sequence, universes * 512, int((WARM_UP_S + played + 15) * FPS))
            results[universes] = []
            for i in range(args.runs):
                last = args.perf and i == args.runs - 1
                perf = ("%s/zuvd-%d.data" % (args.perf, universes), "%s/floor-%d.data" % (args.perf, universes)) \
                    if last else (None, None)
                if args.alternate:
                    z, f, out = run_alternating(args, ns, hub_ip, universes, sequence, workdir, floor, cores, i + 1,
                                                perf if last else None)
                    results[universes].append((z, f))
                    print("run %d %s %d universes (%s, in turns of %.0f s): zuvd %.3f us (output thread %.0f%%), "
                          "floor %.3f us a universe-frame, ratio %.2f, load %.2f" %
                          (i + 1, args.transport, universes, how, args.alternate, z * 1e6, 100 * out, f * 1e6, z / f,
                           load()), flush=True)
                    continue
                core = cores.next()
                z, out = run_zuvd(args, ns, hub_ip, universes, sequence, workdir, perf[0], cores, core)
                f = run_floor(args, ns, hub_ip, universes, floor, perf[1], core)
                results[universes].append((z, f))
                print("run %d %s %d universes (%s): zuvd %.3f us (output thread %.0f%%), floor %.3f us a "
                      "universe-frame, ratio %.2f, load %.2f" %
                      (i + 1, args.transport, universes, how if core is None else "cores %s, both sending from core %d%s"
                       % (args.cores, core, ", the whole daemon there" if args.whole else ""), z * 1e6, 100 * out, f * 1e6, z / f, load()), flush=True)
            os.unlink(sequence)
        print("%s, %d runs of %.0f s at %d fps, min / median / max:" % (args.transport, args.runs, args.seconds, FPS))
        for universes, r in results.items():
            print("  %5d universes: zuvd %s us, floor %s us a universe-frame; zuvd / floor %s" %
                  (universes, mmm([z for z, _ in r], 1e6, "%.3f"), mmm([f for _, f in r], 1e6, "%.3f"),
                   mmm([z / f for z, f in r])), flush=True)
    finally:
        lan.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
