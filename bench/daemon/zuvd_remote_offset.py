#!/usr/bin/env python3
"""How closely a remote daemon sends each frame beside its master.

A master and a remote daemon, each in a network namespace of its own, sit on
one Ethernet segment (a bridge in a hub namespace, a veth pair per member).
Both play the same frame-numbered sequence (the master by itself, the remote
following the master's sync packets, sent by unicast or by multicast) and
send every frame as E1.31 unicast to a receiver in the hub namespace, which
takes each packet's kernel receive time. For every frame both sent, the
offset is remote minus master.

Printed: median and p99 of |remote - master| in steady play, how many frames
were more than a frame apart, p99 again over the frames clear of a moment a
core was taken from under everything on it (stall_probe.c: on a virtual
machine the host takes a virtual CPU away for up to 100 ms now and then) and
how many of the frames more than 10 ms apart fell on such a moment, and, after the remote is stopped with SIGSTOP
for a while and let go, how long it took to come back within 5 ms of the
master (the start of half a second in which at most two frames were further
off). Needs root (namespaces); run by zuvd-remote-offset.sh. With ZRO_DEBUG=1
in the environment both daemons log their output thread (debug) and sync
(excess) and the logs are kept in /tmp/zro-logs-<daemon>.

    zuvd_remote_offset.py <build dir> [--transport unicast|multicast]
        [--seconds 24] [--stop-ms 500] [--runs 1] [--fps 40] [--cores 2-7] [--no-stall-probe]
        [--fifo 0]
"""
import argparse, os, select, shutil, signal, socket, statistics, struct, subprocess, sys, tempfile, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
CHANNELS = 12
MARKER = 0xA5
PORT = 5568
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # also the control message type


def kernel_receive_ms(ancillary):
    """The kernel's receive time of a datagram in ms, from its SO_TIMESTAMPNS message, or None."""
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", value[:16])
            return sec * 1000.0 + nsec / 1e6
    return None


COMMAND_CLIENT = r'''
import os, socket, sys
path = "/run/zuvd/ZUV-bench-%d" % os.getpid()
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
try:
    s.settimeout(10)
    s.sendto(sys.argv[1].encode(), "/run/zuvd/ZUVD")
    sys.stdout.write(s.recv(65536).decode())
finally:
    os.unlink(path)
'''


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd, r.stdout))
    return r.stdout


def write_sequence(path, frames, step_ms):
    """A version 1 sequence: frame number in channels 1-2, a marker in 3."""
    with open(path, "wb") as f:
        f.write(b"PSEQ" + struct.pack("<HBBHIIBB", 28, 0, 1, 28, CHANNELS, frames, step_ms, 0))
        f.write(struct.pack("<IBBH", 0, 1, 2, 0))
        for n in range(frames):
            data = bytearray(CHANNELS)
            data[0], data[1], data[2] = n >> 8, n & 0xFF, MARKER
            for c in range(3, CHANNELS):
                data[c] = (n + c) & 0xFF
            f.write(bytes(data))


class Lan:
    """A bridge in a hub namespace and members joined to it."""

    def __init__(self):
        tag = "zro%d" % os.getpid()
        self.prefix = tag
        self.subnet = "10.97.%d" % (20 + os.getpid() % 200)
        self.hub = tag + "h"
        self.members = []
        sh("ip netns add %s" % self.hub)
        sh("ip -n %s link set lo up" % self.hub)
        sh("ip -n %s link add br0 type bridge mcast_snooping 0" % self.hub)
        sh("ip -n %s addr add %s.254/24 brd + dev br0" % (self.hub, self.subnet))
        sh("ip -n %s link set br0 up" % self.hub)

    def add(self):
        n = len(self.members) + 1
        name = "%sm%d" % (self.prefix, n)
        self.members.append(name)
        sh("ip netns add %s" % name)
        sh("ip -n %s link set lo up" % name)
        sh("ip -n %s link add p%d type veth peer name eth0 netns %s" % (self.hub, n, name))
        sh("ip -n %s link set p%d master br0 up" % (self.hub, n))
        sh("ip -n %s addr add %s.%d/24 brd + dev eth0" % (name, self.subnet, n))
        sh("ip -n %s link set eth0 up" % name)
        # A route for the sync multicast group.
        sh("ip -n %s route add 224.0.0.0/4 dev eth0" % name, check=False)
        return name, "%s.%d" % (self.subnet, n)

    def close(self):
        for m in self.members + [self.hub]:
            sh("ip netns del %s" % m, check=False)


class Daemon:
    def __init__(self, build, workdir, ns, name):
        self.build, self.ns, self.name = build, ns, name
        self.root = tempfile.mkdtemp(prefix=name + "-", dir=workdir)
        self.www = self.root + "/www"
        self.media = self.root + "/media"
        for d in ("config", "logs", "tmp", "playlists", "sequences", "effects", "scripts"):
            os.makedirs(self.media + "/" + d)
        os.makedirs(self.www)
        shutil.copy(build + "/www/settings.json", self.www)
        with open(self.www + "/media_root.txt", "w") as f:
            f.write(self.media)
        self.settings = {"HostName": name}
        self.proc = None

    def start(self, mode, hub_address, outputs=None, prefix=()):
        """Starts the daemon in its namespace; `outputs` replaces the one-universe
        co-universes.json, `prefix` goes before the command (taskset, chrt)."""
        with open(self.media + "/settings", "w") as f:
            for k, v in self.settings.items():
                f.write('%s = "%s"\n' % (k, v))
        with open(self.media + "/config/co-universes.json", "w") as f:
            f.write(outputs or
                    '{"channelOutputs":[{"type":"universes","enabled":1,"interface":"eth0","startChannel":1,'
                    '"channelCount":%d,"universes":[{"type":1,"id":1,"channelCount":%d,"startChannel":1,'
                    '"address":"%s"}]}]}' % (CHANNELS, CHANNELS, hub_address))
        env = dict(os.environ, ZUVD_NETNS=self.ns)
        script = os.path.join(HERE, "..", "..", "tests", "support", "zuvd-ns.sh")
        self.out = open(self.root + "/stdout", "w")
        self.proc = subprocess.Popen(list(prefix) + ["/bin/sh", script, self.build, self.www, "-f", "-m", mode], env=env,
                                     stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)

    def command(self, text):
        return subprocess.run(["nsenter", "-t", str(self.proc.pid), "-n", "-m", "python3", "-c", COMMAND_CLIENT,
                               text], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout

    def wait_ready(self, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited: %s" % (self.name, open(self.root + "/stdout").read()[-2000:]))
            if self.command("v"):
                return
            time.sleep(0.1)
        raise RuntimeError("%s did not answer on its command socket" % self.name)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def hub_socket(hub_ns, rcvbuf):
    """A UDP socket bound to the E1.31 port inside the hub namespace, made
    there by a helper child and passed back as a descriptor."""
    parent, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    lines = ['import socket', 's=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)']
    if rcvbuf:
        lines.append('s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,%d)' % rcvbuf)
    lines += ['s.bind(("0.0.0.0",%d))' % PORT,
              'c=socket.socket(fileno=%d)' % child.fileno(),
              'socket.send_fds(c,[b"x"],[s.fileno()])']
    helper = '\n'.join(lines) + '\n'
    try:
        subprocess.run(["ip", "netns", "exec", hub_ns, "python3", "-c", helper], check=True,
                       pass_fds=[child.fileno()])
        _, fds, _, _ = socket.recv_fds(parent, 16, 1)
        return socket.socket(fileno=fds[0])
    finally:
        parent.close()
        child.close()


class Receiver:
    """E1.31 packets at the hub, with their kernel receive times (ms)."""

    def __init__(self, hub_ns):
        self.sock = hub_socket(hub_ns, 4 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setblocking(False)

    def collect(self, seconds, on_packet=None):
        """[(when ms, source, frame)] for sequence frames, the first packet of each frame per source."""
        out = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            select.select([self.sock], [], [], min(left, 0.05))
            while True:
                try:
                    data, anc, _, addr = self.sock.recvmsg(1500, 256)
                except BlockingIOError:
                    break
                when = kernel_receive_ms(anc)
                if when is None or len(data) < 126 + 3 or data[126 + 2] != MARKER:
                    continue
                out.append((when, addr[0], data[126] << 8 | data[127]))
        return out


def parse_cores(text):
    """"2-7" or "2,4-5" as a list of core numbers."""
    cores = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores += range(int(first), int(last or first) + 1)
    return cores


OUTPUT_THREAD = "ZUV-ChannelOut"  # the daemon's thread that sends the frames


class SameCore:
    """The cores of a --same-core option ("auto": all of `cores`), one per
    comparison in turn, and the pinning of the daemon's output thread to one
    (None, nothing pinned, without the option). With `whole` every thread of
    the daemon goes to that core, as on a board of one core."""

    def __init__(self, spec, cores, whole=False):
        self.cores = None if not spec else parse_cores(cores if spec == "auto" else spec)
        self.whole = whole
        self.turn = 0

    def next(self):
        if not self.cores:
            return None
        core = self.cores[self.turn % len(self.cores)]
        self.turn += 1
        return core

    def pin(self, pid, core, cores, deadline_s=10.0):
        """Pins pid's output thread to `core` and every other thread to the
        rest of `cores` (a text such as "2-7"; all of them when that is only
        `core`; `core` itself when whole); returns the output thread's ids.
        Waits up to deadline_s for the thread. Threads born later take the
        affinity of the thread that makes them, so call it again before each
        measured window."""
        if core is None:
            return []
        others = {core} if self.whole else set(parse_cores(cores)) - {core} or {core}
        deadline = time.monotonic() + deadline_s
        while True:
            pinned = []
            for task in os.listdir("/proc/%d/task" % pid):
                try:
                    with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                        comm = f.read().strip()
                    os.sched_setaffinity(int(task), {core} if comm == OUTPUT_THREAD else others)
                except OSError:
                    continue  # a thread that ended meanwhile
                if comm == OUTPUT_THREAD:
                    pinned.append(int(task))
            if pinned:
                return pinned
            if time.monotonic() > deadline:
                raise RuntimeError("no thread %s in process %d" % (OUTPUT_THREAD, pid))
            time.sleep(0.1)

    @staticmethod
    def check(pid, tids, core):
        """Fails when an output thread last ran elsewhere than `core`."""
        for tid in tids:
            try:
                with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
                    ran = int(f.read().rsplit(")", 1)[1].split()[36])  # field 39, the last core
            except OSError:
                continue
            if ran != core:
                raise RuntimeError("the output thread ran on core %d, not %d" % (ran, core))


class StallProbe:
    """Windows (CLOCK_REALTIME ms) in which a core was taken from under every
    thread on it, found by stall_probe.c; a frame time that overlaps one says
    nothing about the daemon or the floor sender."""

    def __init__(self, workdir, cores, seconds, threshold_ms=10.0):
        binary = workdir + "/stall_probe"
        subprocess.run(["cc", "-O2", "-pthread", "-o", binary, os.path.join(HERE, "stall_probe.c")], check=True)
        self.windows = []
        self.proc = subprocess.Popen([binary, str(threshold_ms), str(seconds)] + [str(c) for c in cores],
                                     stdout=subprocess.PIPE, text=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            words = line.split()
            if len(words) == 4 and words[0] == "stall":
                self.windows.append((float(words[2]), float(words[3])))

    def overlaps(self, first, last, margin):
        return any(f - margin <= last and first <= t + margin for f, t in list(self.windows))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.thread.join()


def pair_offsets(samples, master, remote):
    """{frame: (master ms, remote ms)} for frames both sent (first packet each)."""
    first = {master: {}, remote: {}}
    for when, src, frame in samples:
        if src in first and frame not in first[src]:
            first[src][frame] = when
    return {f: (first[master][f], first[remote][f]) for f in first[master] if f in first[remote]}


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


def one_run(args, workdir):
    lan = Lan()
    daemons = []
    probe = None
    try:
        master_ns, master_ip = lan.add()
        remote_ns, remote_ip = lan.add()
        hub_ip = lan.subnet + ".254"
        receiver = Receiver(lan.hub)
        step = int(round(1000.0 / args.fps))
        master = Daemon(args.build, workdir, master_ns, "master-bench")
        remote = Daemon(args.build, workdir, remote_ns, "remote-bench")
        daemons = [master, remote]
        frames = min(65535, int((args.seconds + 60) * 1000 / step))
        for d in daemons:
            write_sequence(d.media + "/sequences/show.vseq", frames, step)
        if args.transport == "unicast":
            master.settings["MultiSyncRemotes"] = remote_ip
        remote.settings["remoteOffset"] = "0"
        if os.environ.get("ZRO_DEBUG"):
            for d in daemons:
                d.settings["LogLevel_ChannelOut"] = "debug"
                d.settings["LogLevel_Sync"] = "excess"
        prefix = ["chrt", "-f", str(args.fifo)] if args.fifo > 0 else []
        master.start("master", hub_ip, prefix=prefix)
        remote.start("remote", hub_ip, prefix=prefix)
        master.wait_ready()
        remote.wait_ready()
        time.sleep(1)
        master.command("StartSequence,show.vseq,0")
        # The remote follows once it sends sequence frames; then let it settle.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if any(src == remote_ip for _, src, _ in receiver.collect(0.5)):
                break
        receiver.collect(2.0)
        if args.stall_probe:
            probe = StallProbe(workdir, parse_cores(args.cores), args.seconds + 10)
        steady = receiver.collect(args.seconds)
        pairs = pair_offsets(steady, master_ip, remote_ip)
        offsets = [r - m for m, r in pairs.values()]
        if args.dump:
            print("steady, per frame (frame: remote - master ms):",
                  " ".join("%d:%+.1f" % (f, r - m) for f, (m, r) in sorted(pairs.items())))
        result = {"pairs": len(offsets)}
        if pairs:
            # Which daemon a frame more than 10 ms off came late from: each
            # one's send time against its own timeline (the median of
            # time - frame x step over the run).
            def lateness(which):
                base = statistics.median(v[which] - f * step for f, v in pairs.items())
                return {f: v[which] - f * step - base for f, v in pairs.items()}
            master_late, remote_late = lateness(0), lateness(1)
            far_frames = [f for f, (m, r) in pairs.items() if abs(r - m) > 10]
            result["far_master"] = sum(1 for f in far_frames if master_late[f] > remote_late[f])
            result["far_remote"] = len(far_frames) - result["far_master"]
        if offsets:
            absolute = sorted(abs(o) for o in offsets)
            result.update(median=statistics.median(absolute), p99=percentile(absolute, 99),
                          signed=statistics.median(offsets), late=sum(1 for o in offsets if o > step),
                          early=sum(1 for o in offsets if o < -step))
            if probe:
                # A frame either daemon sent within a few frames of a stall
                # (catching up takes a few) says nothing about following.
                stalled = [probe.overlaps(min(m, r), max(m, r), 4 * step) for m, r in pairs.values()]
                clear = sorted(abs(o) for o, st in zip(offsets, stalled) if not st)
                far = [st for o, st in zip(offsets, stalled) if abs(o) > 10]
                result.update(p99_clear=percentile(clear, 99), clear=len(clear), far=len(far),
                              far_stalled=sum(far), stalls=len(probe.windows))
        # A disturbance: the remote stops for a while, then goes on.
        if args.stop_ms > 0:
            os.kill(remote.proc.pid, signal.SIGSTOP)
            time.sleep(args.stop_ms / 1000.0)
            os.kill(remote.proc.pid, signal.SIGCONT)
            resumed = time.clock_gettime(time.CLOCK_REALTIME) * 1000.0
            after = receiver.collect(6.0)
            pairs = pair_offsets(after, master_ip, remote_ip)
            timeline = sorted((r, abs(r - m)) for m, r in pairs.values() if r >= resumed)
            if args.dump:
                print("after the stop, per frame:",
                      " ".join("%d:%+.1f" % (f, r - m) for f, (m, r) in sorted(pairs.items())))
            # Back: the first remote frame that starts a run of 20 frames
            # (half a second) within 5 ms of the master's, a frame here or
            # there late by either machine's wake-up aside (two in the run).
            recovered = None
            for i in range(len(timeline) - 20):
                run = timeline[i:i + 20]
                if run[0][1] <= 5.0 and sum(1 for _, o in run if o > 5.0) <= 2:
                    recovered = run[0][0] - resumed
                    break
            result["recovery"] = recovered
            result["after_pairs"] = len(timeline)
        return result
    finally:
        if probe:
            probe.stop()
        for d in daemons:
            d.stop()
            if os.environ.get("ZRO_DEBUG"):
                shutil.copytree(d.media + "/logs", "/tmp/zro-logs-" + d.name, dirs_exist_ok=True)
        lan.close()


def main():
    # A terminated run still removes its namespaces.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--transport", choices=("unicast", "multicast"), default="unicast")
    p.add_argument("--seconds", type=float, default=24.0)
    p.add_argument("--stop-ms", type=int, default=500)
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--fps", type=float, default=40.0)
    p.add_argument("--dump", action="store_true", help="print every frame's offset")
    p.add_argument("--cores", default="2-7", help="cores the stall probe watches")
    p.add_argument("--fifo", type=int, default=0, help="both daemons at this SCHED_FIFO priority (0: normal)")
    p.add_argument("--stall-probe", action=argparse.BooleanOptionalAction, default=True)
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    workdir = tempfile.mkdtemp(prefix="zuvd-remote-offset-", dir=args.build)
    try:
        results = []
        for i in range(args.runs):
            r = one_run(args, workdir)
            results.append(r)
            rec = r.get("recovery")
            print("run %d %s: %d frame pairs, |remote-master| median %.2f ms, p99 %.2f ms, signed median %+.2f ms, "
                  "%d frames more than a frame late, %d early; recovery after a %d ms stop: %s" %
                  (i + 1, args.transport, r["pairs"], r.get("median", float("nan")), r.get("p99", float("nan")),
                   r.get("signed", float("nan")), r.get("late", 0), r.get("early", 0), args.stop_ms,
                   "%.0f ms" % rec if rec is not None else "not within 6 s"), flush=True)
            if "p99_clear" in r:
                print("run %d: clear of stalled cores (%d stalls seen): p99 %.2f ms over %d pairs; %d frames more "
                      "than 10 ms apart, %d of them beside a stall; the later one was the master for %d, the "
                      "remote for %d" %
                      (i + 1, r["stalls"], r["p99_clear"], r["clear"], r["far"], r["far_stalled"],
                       r.get("far_master", 0), r.get("far_remote", 0)), flush=True)
        if len(results) > 1:
            def mmm(key):
                v = sorted(r[key] for r in results if r.get(key) is not None)
                return "min %.2f / median %.2f / max %.2f" % (v[0], v[len(v) // 2], v[-1]) if v else "none"
            print("%s over %d runs: median %s ms; p99 %s ms; p99 clear of stalls %s ms; recovery %s ms" %
                  (args.transport, len(results), mmm("median"), mmm("p99"), mmm("p99_clear"), mmm("recovery")))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
