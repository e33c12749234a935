"""Where a frame's time goes between its tick and its first datagram, from
the kernel's own records (perf): for a sender thread and the frames of
universe 1 the receiver saw, per frame

  tick        |interval between the thread's wake-ups - frame time|: the
              timer and whatever delivers its wake-up (the host, interrupts)
  wake->run   from the wake-up to the thread running on its core: another
              thread of higher priority there, or the core taken away
  run->send   from running to entering the frame's first sendmmsg: the
              sender's own work before it sends (locks, copies, hand-offs),
              plus any time the core is taken from under it meanwhile
  send->rx    from that sendmmsg to universe 1's kernel receive time: the
              kernel's path to the receiver

Each is given as p50/p99 in ms, so a late frame of the daemon can be laid
at the door of the host (tick, wake->run, and the floor sender hit the
same) or of the daemon (run->send against the floor's). Only real-time
threads are recorded (priorities 1 to 20), so the load's switches cost
nothing. Needs perf and the sched and syscalls trace events.
"""
import bisect, os, re, subprocess, time

# Kernel priorities (99 - real-time priority) of the threads recorded.
LOWEST, HIGHEST = 79, 98


class SendTrace:
    def __init__(self, workdir):
        self.data = os.path.join(workdir, "send-trace.data")
        prio = "prio >= %d && prio <= %d" % (LOWEST, HIGHEST)
        switch = "(prev_prio >= %d && prev_prio <= %d) || (next_prio >= %d && next_prio <= %d)" % (
            LOWEST, HIGHEST, LOWEST, HIGHEST)
        self.proc = subprocess.Popen(
            ["perf", "record", "-q", "-a", "-k", "mono", "-o", self.data,
             "-e", "sched:sched_wakeup", "--filter", prio,
             "-e", "sched:sched_switch", "--filter", switch,
             "-e", "syscalls:sys_enter_sendmmsg"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # CLOCK_REALTIME (the receive times) less CLOCK_MONOTONIC (perf's).
        self.offset_ms = (time.time() - time.clock_gettime(time.CLOCK_MONOTONIC)) * 1000.0
        self.events = None
        time.sleep(1.0)  # perf has its events open

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(2)
            self.proc.wait()
        out = subprocess.run(["perf", "script", "-i", self.data, "-F", "tid,time,event,trace"],
                             capture_output=True, text=True).stdout
        # tid -> sorted [(ms, kind)]: W woken, S switched in, E entered sendmmsg
        events = {}
        line_re = re.compile(r"\s*(\d+)\s+(\d+\.\d+):\s+(\S+):\s*(.*)$")
        for line in out.splitlines():
            m = line_re.match(line)
            if not m:
                continue
            tid, ms, event, trace = int(m.group(1)), float(m.group(2)) * 1000.0, m.group(3), m.group(4)
            if event == "sched:sched_wakeup":
                w = re.search(r" pid=(\d+)", trace)
                if w:
                    events.setdefault(int(w.group(1)), []).append((ms, "W"))
            elif event == "sched:sched_switch":
                s = re.search(r"next_pid=(\d+)", trace)
                if s:
                    events.setdefault(int(s.group(1)), []).append((ms, "S"))
            elif event == "syscalls:sys_enter_sendmmsg":
                events.setdefault(tid, []).append((ms, "E"))
        for v in events.values():
            v.sort()
        self.events = events

    def frames(self, tid, received_ms):
        """Per frame of universe 1 received (CLOCK_REALTIME ms) from thread
        `tid`: (tick, wake->run, run->send, send->rx) in ms; tick is None
        for the first."""
        ev = self.events.get(tid, []) if self.events else []
        times = [e[0] for e in ev]
        rows = []
        last_wake = None
        last_send = None
        for r in received_ms:
            r -= self.offset_ms
            i = bisect.bisect_right(times, r) - 1
            while i >= 0 and ev[i][1] != "E":
                i -= 1
            # back to the pass's first send: the wake-up that began it ends
            # the run of sends and switches
            while i > 0 and ev[i - 1][1] != "W":
                i -= 1
            while i < len(ev) and ev[i][1] != "E":
                i += 1
            if i >= len(ev) or ev[i][0] > r or r - ev[i][0] > 100:
                continue
            first_send = ev[i][0]
            # The tick's wake-up: the first one well after the last frame's
            # send (a pass that waits on something before it sends is woken
            # again, and that wait counts as its own time), or the nearest.
            j = i - 1
            while j >= 0 and ev[j][1] != "W":
                j -= 1
            if last_send is not None and first_send - last_send < 100:
                k = bisect.bisect_right(times, last_send + 10.0)
                while k < i and ev[k][1] != "W":
                    k += 1
                if k < i:
                    j = k
            if j < 0 or first_send - ev[j][0] > 100:
                continue
            wake = ev[j][0]
            run = next((t for t, kind in ev[j + 1:i + 1] if kind == "S"), None)
            if run is None:
                continue
            tick = abs(wake - last_wake - 1000.0 / 40) if last_wake is not None and wake - last_wake < 100 else None
            last_wake = wake
            last_send = first_send
            rows.append((tick, run - wake, first_send - run, r - first_send))
        return rows


def describe(rows):
    """'tick a/b, wake->run c/d, run->send e/f, send->rx g/h' (p50/p99 ms)."""
    def p(values, q):
        values = sorted(values)
        return values[min(len(values) - 1, int(round(q * (len(values) - 1))))] if values else float("nan")
    names = ("tick", "wake->run", "run->send", "send->rx")
    parts = []
    for n, name in enumerate(names):
        col = [row[n] for row in rows if row[n] is not None]
        parts.append("%s %.2f/%.2f" % (name, p(col, 0.5), p(col, 0.99)))
    return ", ".join(parts) + " (%d frames)" % len(rows)


def thread_ids(pid, name):
    ids = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                if f.read().strip() == name:
                    ids.append(int(task))
        except OSError:
            continue
    return ids
