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

and, from the timer each sender sleeps on (its absolute deadline and the
moment it expired) and the return of its wait's system call:

  late        from the deadline to the timer's expiry: the host's delivery
              of the timer interrupt (a sender's wait cannot change it)
  return      from running to the return of the wait's call (the futex
              or clock_nanosleep): the kernel's way back
  own         from that return to the first send: the sender's own work
  due->send   from the deadline to the first send, all of the above

The daemon's output thread, run real-time, sleeps only until a margin
before its tick and watches the clock for the rest: its timer's deadline
is that early moment, so its late and return are taken before the tick,
and its own and due->send hold the margin it watched.

Each is given as p50/p99 in ms, so a late frame of the daemon can be laid
at the door of the host (tick, wake->run, and the floor sender hit the
same) or of the daemon (run->send against the floor's). Only real-time
threads are recorded (priorities 1 to 20), so the load's switches cost
nothing. Needs perf and the sched and syscalls trace events.

Given the daemon's process and build (DaemonSteps), the daemon's
run->send is split further by probes at the entries of its send path and
its own system calls and page faults:

  return      running to leaving the wait's futex call (the kernel's way
              back from the tick's wait)
  top         from there to entering the sequence's send (the pass's
              checks, and processing a frame that was not processed ahead)
  handoff     the sequence's send to the outputs' (its frame and data
              locks, outputs prepared again from a frame changed meanwhile)
  outputs     outputs before the UDP output
  udp         the UDP output's send to its first sendmmsg (its lock,
              waiting for workers, stamping the first datagrams)

and for the same time: how long it was off its core waiting (in futex: a
lock or condition; other: another wait), preempted (runnable, another
thread on its core), in futex calls at all, and how many page faults it
took. Frames whose run->send is above a threshold are the slow frames:
their share, and the mean of each step over them, say which step is slow.Each probe costs the thread some 10-20 us where it stands (a trap into
the kernel), so the split adds that much to the daemon's run->send.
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
             "-e", "syscalls:sys_enter_sendmmsg",
             # The sleepers' timers only (a wait's), and the waits' returns.
             "-e", "timer:hrtimer_start", "--filter", "function.function == hrtimer_wakeup",
             "-e", "timer:hrtimer_expire_entry", "--filter", "function.function == hrtimer_wakeup",
             "-e", "syscalls:sys_exit_futex", "--filter", "ret == -110",  # ETIMEDOUT: a tick's wait
             "-e", "syscalls:sys_exit_clock_nanosleep"],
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
        # tid -> sorted [(ms, state)]: switched out, in that state (R: preempted)
        outs = {}
        # tid -> sorted [(ms armed, ms deadline, timer)]; timer -> sorted
        # expiries (ms); tid -> sorted returns of futex or clock_nanosleep
        timers = {}
        expiries = {}
        returns = {}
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
                o = re.search(r"prev_pid=(\d+) .*prev_state=(\S+)", trace)
                if o:
                    outs.setdefault(int(o.group(1)), []).append((ms, o.group(2)))
            elif event == "syscalls:sys_enter_sendmmsg":
                events.setdefault(tid, []).append((ms, "E"))
            elif event == "timer:hrtimer_start":
                a = re.search(r"hrtimer=(\S+) .*softexpires=(\d+)", trace)
                if a:
                    timers.setdefault(tid, []).append((ms, int(a.group(2)) / 1e6, a.group(1)))
            elif event == "timer:hrtimer_expire_entry":
                a = re.search(r"hrtimer=(\S+)", trace)
                if a:
                    expiries.setdefault(a.group(1), []).append(ms)
            elif event in ("syscalls:sys_exit_futex", "syscalls:sys_exit_clock_nanosleep"):
                returns.setdefault(tid, []).append(ms)
        for v in list(events.values()) + list(outs.values()) + list(timers.values()) + list(expiries.values()) + \
                list(returns.values()):
            v.sort()
        self.events = events
        self.outs = outs
        self.timers = timers
        self.expiries = expiries
        self.returns = returns

    def frames(self, tid, received_ms):
        """Per frame of universe 1 received (CLOCK_REALTIME ms) from thread
        `tid`: (tick, wake->run, run->send, send->rx) in ms, then the
        thread, its running and its first send (perf's ms), then (late,
        return, own, due->send) in ms; tick is None for the first, the last
        four when the wake-up was not its timer's or the return is missing."""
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
            rows.append((tick, run - wake, first_send - run, r - first_send, tid, run, first_send) +
                        self.timing(tid, wake, run, first_send))
        return rows

    def timing(self, tid, wake, run, send):
        """(late, return, own, due->send) of a pass (see the module's text),
        each None when not known."""
        late = due = back = own = None
        # The timer armed last before the wake-up, if it was the one that
        # woke the thread (a forced frame's wake-up has none).
        armed = self.timers.get(tid, [])
        k = bisect.bisect_right(armed, (wake, float("inf"), "")) - 1
        if k >= 0:
            start, deadline, timer = armed[k]
            fired = self.expiries.get(timer, [])
            f = bisect.bisect_left(fired, start)
            if f < len(fired) and fired[f] <= wake + 0.01:
                late = fired[f] - deadline
                due = send - deadline
        returns = self.returns.get(tid, [])
        k = bisect.bisect_left(returns, run)
        if k < len(returns) and returns[k] <= send:
            back = returns[k] - run
            own = send - returns[k]
        return late, back, own, due


def describe(rows):
    """'tick a/b, late c/d, wake->run .../..., ...' (p50/p99 ms, see the
    module's text)."""
    def p(values, q):
        values = sorted(values)
        return values[min(len(values) - 1, int(round(q * (len(values) - 1))))] if values else float("nan")
    names = ((0, "tick"), (7, "late"), (1, "wake->run"), (2, "run->send"), (8, "return"), (9, "own"), (3, "send->rx"),
             (10, "due->send"))
    parts = []
    for n, name in names:
        col = [row[n] for row in rows if row[n] is not None]
        parts.append("%s %.2f/%.2f" % (name, p(col, 0.5), p(col, 0.99)))
    return ", ".join(parts) + " (%d frames)" % len(rows)


# Probes at the daemon's send path: (mark, event name, library under the
# build's src/, mangled function). Each mark is the entry of its function.
PROBES = (("P", "send_sequence", "libzuvd-core.so", "_ZN8Sequence16SendSequenceDataEv"),
          ("C", "send_channels", "libzuvd-core.so", "_Z15SendChannelDataPKc"),
          ("U", "send_udp", "libzuv-co-UDPOutput.so", "_ZN9UDPOutput8SendDataEPh"),
          ("R", "process_sequence", "libzuvd-core.so", "_ZN8Sequence19ProcessSequenceDataEi"))
STEPS = ("return", "top", "handoff", "outputs", "udp")
WAITS = ("futex wait", "other wait", "preempted", "in futex")


class DaemonSteps:
    """The daemon's own records for the split of run->send (see the module's
    text): its probes, futex calls and page faults, from a perf of its own
    on the process (threads born later inherit it)."""

    def __init__(self, workdir, pid, build):
        self.data = os.path.join(workdir, "daemon-steps.data")
        # Apart from other runs' probes: perf takes an event name once.
        self.group = "zj%d" % os.getpid()
        events = []
        try:
            for _, event, lib, symbol in PROBES:
                name = "%s:%s_%d" % (self.group, event, os.getpid())
                subprocess.run(["perf", "probe", "-q", "-x", os.path.join(build, "src", lib), "--no-demangle",
                                "-a", "%s=%s" % (name, symbol)], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                events += ["-e", name]
        except subprocess.CalledProcessError:
            self.remove_probes()
            raise
        self.proc = subprocess.Popen(
            ["perf", "record", "-q", "-k", "mono", "-p", str(pid), "-o", self.data] + events +
            ["-e", "syscalls:sys_enter_futex", "-e", "syscalls:sys_exit_futex", "-e", "exceptions:page_fault_user"],
            stdout=subprocess.DEVNULL, stderr=open(self.data + ".log", "w"))
        self.marks = None

    def stop(self, trace):
        """Ends the records; `trace` (a stopped SendTrace) has the switches."""
        self.trace = trace
        if self.proc.poll() is None:
            self.proc.send_signal(2)
            self.proc.wait()
        self.remove_probes()
        out = subprocess.run(["perf", "script", "-i", self.data, "-F", "tid,time,event"],
                             capture_output=True, text=True).stdout
        # tid -> sorted [(ms, kind)]: the probes' marks, F page fault, X and
        # Y futex entered and left
        kinds = {"sys_enter_futex": "X", "sys_exit_futex": "Y", "page_fault_user": "F"}
        kinds.update({"%s:%s_%d" % (self.group, event, os.getpid()): m for m, event, _, _ in PROBES})
        marks = {}
        line_re = re.compile(r"\s*(\d+)\s+(\d+\.\d+):\s+(\S+):")
        for line in out.splitlines():
            m = line_re.match(line)
            if not m:
                continue
            event = m.group(3)
            kind = kinds.get(event) or kinds.get(event.split(":")[-1])
            if kind:
                marks.setdefault(int(m.group(1)), []).append((float(m.group(2)) * 1000.0, kind))
        for v in marks.values():
            v.sort()
        self.marks = marks
        if not marks:
            print("no records of the daemon's send path:", open(self.data + ".log").read()[-2000:], flush=True)

    def remove_probes(self):
        subprocess.run(["perf", "probe", "-q", "-d", self.group + ":*"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def split(self, row):
        """A frame's run->send as {step or wait: ms, "faults": n,
        "processed": whether the frame was processed in it}."""
        trace = self.trace
        tid, run, send = row[4], row[5], row[6]
        ev = self.marks.get(tid, []) if self.marks else []
        times = [e[0] for e in ev]
        inside = ev[bisect.bisect_left(times, run):bisect.bisect_right(times, send)]
        first = {}
        for t, kind in inside:
            first.setdefault(kind, t)
        out = {"faults": sum(1 for _, kind in inside if kind == "F"), "processed": "R" in first}
        # The tick's wait ends with its futex call, if the thread was in it
        # as it was switched in (a call after the send's entry is a lock's).
        back = first.get("Y")
        if back is not None and back > (first.get("P") or send):
            back = None
        # The steps end at the next mark that came; a mark that did not
        # come leaves its step out (0).
        bounds = [run, back] + [first.get(k) for k in "PCU"] + [send]
        for n, name in enumerate(STEPS):
            start = bounds[n]
            if start is None:
                out[name] = 0.0
                continue
            end = next(b for b in bounds[n + 1:] if b is not None)
            out[name] = end - start
        # Futex calls: a call begun before the window counts from its start.
        futex = 0.0
        entered = None
        for t, kind in ev[bisect.bisect_left(times, run - 100):bisect.bisect_right(times, send)]:
            if kind == "X":
                entered = t
            elif kind == "Y" and entered is not None:
                futex += max(0.0, min(t, send) - max(entered, run))
                entered = None
        if entered is not None:
            futex += max(0.0, send - max(entered, run))
        out["in futex"] = futex
        # Off the core: from each switch-out to the next switch-in.
        waits = {"futex wait": 0.0, "other wait": 0.0, "preempted": 0.0}
        outs = trace.outs.get(tid, [])
        ins = [t for t, kind in trace.events.get(tid, []) if kind == "S"]
        for t, state in outs[bisect.bisect_left(outs, (run,)):bisect.bisect_left(outs, (send,))]:
            back = ins[bisect.bisect_right(ins, t)] if bisect.bisect_right(ins, t) < len(ins) else send
            gone = min(back, send) - t
            if state.startswith("R"):
                waits["preempted"] += gone
            else:
                # In a futex call at the switch: a lock or a condition.
                k = bisect.bisect_right(times, t) - 1
                while k >= 0 and ev[k][1] not in "XY":
                    k -= 1
                waits["futex wait" if k >= 0 and ev[k][1] == "X" else "other wait"] += gone
        out.update(waits)
        return out


def describe_steps(steps, rows, slow_ms):
    """The split of run->send: p50/p99 of each step over every frame, and
    the slow frames' share with each step's mean over them."""
    def p(values, q):
        values = sorted(values)
        return values[min(len(values) - 1, int(round(q * (len(values) - 1))))] if values else float("nan")
    split = [(row[2], steps.split(row)) for row in rows]
    if not split:
        return "no frames"
    parts = ["%s %.2f/%.2f" % (name, p([s[name] for _, s in split], 0.5), p([s[name] for _, s in split], 0.99))
             for name in STEPS + WAITS]
    slow = [s for t, s in split if t > slow_ms]
    line = "all, p50/p99 ms: " + ", ".join(parts)
    line += "; slow (run->send > %.1f ms) %d of %d (%.1f%%)" % (slow_ms, len(slow), len(split),
                                                               100.0 * len(slow) / len(split))
    if slow:
        mean = lambda name: sum(s[name] for s in slow) / len(slow)  # noqa: E731
        line += ", mean ms: " + ", ".join("%s %.2f" % (name, mean(name)) for name in STEPS + WAITS)
        line += ", faults %.1f, processed before the send in %d" % (mean("faults"),
                                                                   sum(1 for s in slow if s["processed"]))
    return line


def describe_slowest(steps, rows, count):
    """The `count` slowest frames by run->send, each split."""
    out = []
    for row in sorted(rows, key=lambda r: r[2], reverse=True)[:count]:
        s = steps.split(row)
        out.append("  run->send %.2f ms: " % row[2] +
                   ", ".join("%s %.2f" % (name, s[name]) for name in STEPS + WAITS if s[name] >= 0.005) +
                   (", faults %d" % s["faults"] if s["faults"] else "") + (", processed" if s["processed"] else ""))
    return "\n".join(out)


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
