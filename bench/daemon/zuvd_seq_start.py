#!/usr/bin/env python3
"""From the start of a sequence to its first frame, at an E1.31 receiver.

The daemon (in a network namespace of its own, joined to a hub namespace by
a bridge) sends E1.31 universes by unicast to a receiver in the hub
namespace, which takes the kernel receive time of each packet of universe
1. A short frame-numbered sequence (frame number in channels 1-2, a marker
in 3; with --universes above 1 a version 2 file of zlib blocks, each
universe of 512 channels, as the E1.31 benchmarks play) is
started again and again, by the command socket ("StartSequence") or as a
one-entry playlist ("P"), each start after the output has come to rest
(the output thread ended) or, with --always-transmit, while idle frames
flow. Printed for each start and as min/median/max over the starts:
- command to frame 0: from the moment the command's datagram left to the
  arrival of the first packet of frame 0;
- idle to frame 0: from the last packet before frame 0 (an idle frame)
  to frame 0 (only while idle frames flow);
- frame 0 to frame 1;
- duplicates: sequence frames that arrived more than once (each packet a
  new E1.31 sequence number), frame 0 among them.
With --breakdown the daemon logs its sequence, output, playlist and command
steps (debug) and each start's time is split by the log's stamps (ms):
command received, open begun, file opened and first frame read, open done,
start, output thread running, first send. Needs root (namespaces); run by
zuvd-seq-start.sh.

    zuvd_seq_start.py <build dir> [--starts 9] [--how command|playlist|both]
        [--mode player|master] [--always-transmit] [--universes 1] [--fps 40] [--frames 40]
        [--breakdown]
"""
import argparse, os, re, select, shutil, signal, socket, statistics, struct, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zuvd_remote_offset import MARKER, SO_TIMESTAMPNS, Daemon, kernel_receive_ms, Lan, hub_socket, write_sequence  # noqa: E402
from zuvd_jitter import write_sequence as write_wide_sequence  # noqa: E402
from zuvd_e131_cpu import universes_config  # noqa: E402

# Sends one command on the daemon's command socket and prints the
# CLOCK_REALTIME moment (ms) the datagram left, then the reply.
TIMED_COMMAND = r'''
import os, socket, sys, time
path = "/run/zuvd/ZUV-bench-%d" % os.getpid()
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
try:
    s.settimeout(10)
    sent = time.clock_gettime(time.CLOCK_REALTIME) * 1000.0
    s.sendto(sys.argv[1].encode(), "/run/zuvd/ZUVD")
    reply = s.recv(65536).decode()
    print("%.3f" % sent)
    sys.stdout.write(reply)
finally:
    os.unlink(path)
'''


class Packets:
    """Every E1.31 data packet at the hub: (kernel receive ms, E1.31
    sequence number, sequence frame or -1 for any other data)."""

    def __init__(self, hub_ns):
        self.sock = hub_socket(hub_ns, 4 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        # Room for seconds of every universe: a packet of universe 1 lost
        # here would count as a frame never sent.
        self.sock.setsockopt(socket.SOL_SOCKET, 33, 256 << 20)  # SO_RCVBUFFORCE
        self.sock.setblocking(False)

    def collect(self, seconds, until=None):
        """Packets for `seconds`, or until until(packets) holds."""
        out = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not (until and until(out)):
            select.select([self.sock], [], [], 0.02)
            while True:
                try:
                    data, anc, _, _ = self.sock.recvmsg(130, 64)
                except BlockingIOError:
                    break
                when = kernel_receive_ms(anc)
                if when is None or len(data) < 126 + 3 or data[113] != 0 or data[114] != 1:
                    continue
                frame = data[126] << 8 | data[127] if data[128] == MARKER else -1
                out.append((when, data[111], frame))
        return out


def timed_command(daemon, text):
    out = subprocess.run(["nsenter", "-t", str(daemon.proc.pid), "-n", "-m", "python3", "-c", TIMED_COMMAND, text],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    first, _, reply = out.partition("\n")
    return float(first), reply


def output_thread_running(pid):
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                if f.read().strip() == "ZUV-ChannelOut":
                    return True
        except OSError:
            pass
    return False


def daemon_pid(daemon):
    """The daemon's own process: zuvd-ns.sh execs it, so it keeps the script's id."""
    return daemon.proc.pid


# Log lines that mark the steps of a start, each looked for after the line
# of the step it names (from the first line after the command when none).
STEPS = [
    ("command", None, re.compile(r"CMD: (StartSequence|P,)")),
    ("open", "command", re.compile(r"OpenSequenceFile\(")),
    ("thread running", "open", re.compile(r"RunChannelOutputThread\(\) starting")),
    ("opened", "open", re.compile(r"seqRefreshRate")),
    ("start", "opened", re.compile(r"StartChannelOutputThread\(\)")),
]
STAMP = re.compile(r"^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})")


def log_steps(log_path, since_ms):
    """{step: stamp (ms)} for the steps of the start at since_ms."""
    try:
        lines = open(log_path, errors="replace").read().splitlines()
    except OSError:
        return {}
    stamped = []
    for line in lines:
        m = STAMP.match(line)
        if m:
            y, mo, d, h, mi, s, ms = (int(x) for x in m.groups())
            stamp = time.mktime((y, mo, d, h, mi, s, 0, 0, -1)) * 1000.0 + ms
            if stamp >= since_ms - 1:
                stamped.append((stamp, line))
    found, at = {}, {}
    for name, after, pattern in STEPS:
        for i in range(at.get(after, 0), len(stamped)):
            if pattern.search(stamped[i][1]):
                found[name], at[name] = stamped[i][0], i + 1
                break
    return found


def analyse(packets, sent_ms, frames):
    """The figures of one start from the packets received around it."""
    result = {}
    seq_frames = [(w, n, f) for w, n, f in packets if f >= 0]
    zero = [w for w, n, f in seq_frames if f == 0]
    if not zero:
        return result
    first_zero = zero[0]
    result["command to frame 0"] = first_zero - sent_ms
    before = [w for w, n, f in packets if w < first_zero]
    if before:
        result["idle to frame 0"] = first_zero - before[-1]
    one = [w for w, n, f in seq_frames if f == 1]
    if one:
        result["frame 0 to 1"] = one[0] - first_zero
    counts = {}
    for w, n, f in seq_frames:
        counts[f] = counts.get(f, 0) + 1
    result["frame 0 sent"] = counts.get(0, 0)
    result["duplicates"] = sum(c - 1 for c in counts.values() if c > 1)
    result["frames seen"] = len(counts)
    result["frames"] = frames
    return result


def one_start(args, daemon, packets, how, log_path):
    pid = daemon_pid(daemon)
    if args.always_transmit:
        # Idle frames flow: wait for a few.
        packets.collect(5.0, until=lambda p: len(p) >= 4)
    else:
        # At rest: the output thread ended and nothing is sent.
        deadline = time.monotonic() + 15
        while output_thread_running(pid) and time.monotonic() < deadline:
            packets.collect(0.1)
        packets.collect(0.3)
    command = "StartSequence,start.vseq,0" if how == "command" else "P,start"
    sent, _ = timed_command(daemon, command)
    frames = args.frames

    def ended(p):
        # The last frame, then anything else (the blank or an idle frame).
        last = [w for w, _, f in p if f == frames - 1]
        return bool(last) and any(f < 0 and w > last[0] for w, _, f in p)

    seen = packets.collect(frames / args.fps + 5.0, until=ended)
    # Idle frames up to a second before the command stay, for the gap before frame 0.
    result = analyse([p for p in seen if p[0] >= sent - 1000], sent, frames)
    if log_path:
        steps = log_steps(log_path, sent)
        result["steps"] = {k: v - sent for k, v in steps.items()}
    return result


def run(args, workdir, how):
    lan = Lan()
    daemon = None
    try:
        ns, _ = lan.add()
        hub_ip = lan.subnet + ".254"
        packets = Packets(lan.hub)
        daemon = Daemon(args.build, workdir, ns, "start-bench")
        step = int(round(1000.0 / args.fps))
        outputs = None
        if args.universes > 1:
            write_wide_sequence(daemon.media + "/sequences/start.vseq", args.universes * 512, args.frames)
            outputs = universes_config(args.universes, hub_ip, False)
        else:
            write_sequence(daemon.media + "/sequences/start.vseq", args.frames, step)
        os.makedirs(daemon.media + "/playlists", exist_ok=True)
        with open(daemon.media + "/playlists/start.json", "w") as f:
            f.write('{"name": "start", "mainPlaylist": [{"type": "sequence", "sequenceName": "start.vseq"}]}')
        if args.always_transmit:
            daemon.settings["alwaysTransmit"] = "1"
        if args.breakdown:
            for facility in ("Sequence", "ChannelOut", "Playlist"):
                daemon.settings["LogLevel_" + facility] = "debug"
            daemon.settings["LogLevel_Command"] = "excess"
        daemon.start(args.mode, hub_ip, outputs=outputs)
        daemon.wait_ready()
        log_path = daemon.media + "/logs/zuvd.log" if args.breakdown else None
        results = []
        for i in range(args.starts):
            r = one_start(args, daemon, packets, how, log_path)
            results.append(r)
            line = "%s start %d: " % (how, i + 1)
            if "command to frame 0" not in r:
                print(line + "no frame 0 arrived", flush=True)
                continue
            line += "command to frame 0 %.2f ms" % r["command to frame 0"]
            if "idle to frame 0" in r and args.always_transmit:
                line += ", idle to frame 0 %.2f ms" % r["idle to frame 0"]
            line += ", frame 0 to 1 %.2f ms, frame 0 sent %d times, %d duplicate frames, %d of %d frames" % (
                r.get("frame 0 to 1", float("nan")), r["frame 0 sent"], r["duplicates"], r["frames seen"], r["frames"])
            if "steps" in r:
                line += "\n    log (ms after the command): " + ", ".join(
                    "%s %.0f" % (k, v) for k, v in sorted(r["steps"].items(), key=lambda kv: kv[1]))
            print(line, flush=True)
        return results
    finally:
        if daemon:
            daemon.stop()
            if os.environ.get("ZSS_DEBUG"):
                shutil.copytree(daemon.media + "/logs", "/tmp/zss-logs-" + how, dirs_exist_ok=True)
        lan.close()


def summary(how, results, always):
    def mmm(key):
        v = sorted(r[key] for r in results if key in r)
        return "min %.2f / median %.2f / max %.2f" % (v[0], statistics.median(v), v[-1]) if v else "none"
    started = [r for r in results if "command to frame 0" in r]
    twice = sum(1 for r in started if r["frame 0 sent"] > 1)
    dups = sum(r["duplicates"] for r in started)
    print("%s, %d starts (%d with frame 0): command to frame 0 %s ms" % (how, len(results), len(started),
                                                                         mmm("command to frame 0")))
    if always:
        print("    idle to frame 0 %s ms" % mmm("idle to frame 0"))
    print("    frame 0 to 1 %s ms; frame 0 sent more than once in %d starts; %d duplicate frames in all" %
          (mmm("frame 0 to 1"), twice, dups))
    steps = {}
    for r in started:
        for k, v in r.get("steps", {}).items():
            steps.setdefault(k, []).append(v)
    if steps:
        print("    log steps, median ms after the command: " + ", ".join(
            "%s %.0f" % (k, statistics.median(v)) for k, v in sorted(steps.items(), key=lambda kv: statistics.median(kv[1]))))


def main():
    # A terminated run still removes its namespaces.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--starts", type=int, default=9)
    p.add_argument("--how", choices=("command", "playlist", "both"), default="both")
    p.add_argument("--mode", choices=("player", "master"), default="player")
    p.add_argument("--always-transmit", action="store_true", help="idle frames flow before each start")
    p.add_argument("--universes", type=int, default=1)
    p.add_argument("--fps", type=float, default=40.0, help="frames a second of a one-universe sequence")
    p.add_argument("--frames", type=int, default=40)
    p.add_argument("--breakdown", action="store_true", help="split each start by the daemon's log")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    workdir = tempfile.mkdtemp(prefix="zuvd-seq-start-", dir=args.build)
    try:
        hows = ["command", "playlist"] if args.how == "both" else [args.how]
        all_results = {how: run(args, workdir, how) for how in hows}
        print()
        for how, results in all_results.items():
            summary(how, results, args.always_transmit)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
