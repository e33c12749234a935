"""Clients of a daemon's command socket for the tests' scripts, which run in
the daemon's namespaces (its /run/zuvd), and the hold on its preset thread
that the harness's "Hold" plug-in command gives (DaemonHarness::addHoldCommand).
"""
import os
import select
import socket
import time

DAEMON = "/run/zuvd/ZUVD"


def client(name):
    """A datagram socket bound to an abstract name of its own, sending to the
    daemon's socket."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("\0zuvtest-" + name)
    s.connect("/run/zuvd/ZUVD")
    return s


def unconnected(name):
    """A datagram socket bound to an abstract name of its own that is not
    connected to the daemon's: its queue takes at most the system's few
    datagrams (net.unix.max_dgram_qlen) until it reads."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("\0zuvtest-" + name)
    return s


def read_replies(clients, count, timeout=30):
    """Reads each client's replies as they come, until each has `count` or
    none came for `timeout` seconds; the decoded replies of each client."""
    replies = {c: [] for c in clients}
    waiting = [c for c in clients if count > 0]
    while waiting:
        ready = select.select(waiting, [], [], timeout)[0]
        if not ready:
            break
        for c in ready:
            replies[c].append(c.recv(65536).decode(errors="replace"))
            if len(replies[c]) == count:
                waiting.remove(c)
    return [replies[c] for c in clients]


def wait_for_text(path, text, timeout=60):
    """Waits until the file holds the text; whether it came in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            if text in f.read():
                return True
        time.sleep(0.05)
    return False


class PresetThreadHold:
    """Holds the preset thread with the "Hold" command until release()."""

    def __init__(self, media):
        self.fifo = media + "/hold.fifo"
        self.started = media + "/hold.started"
        for path in (self.fifo, self.started):
            if os.path.exists(path):
                os.unlink(path)
        os.mkfifo(self.fifo)

    def hold(self, holder, trigger=b"t,Busy"):
        """Sends the trigger of a preset that runs "Hold" and waits (up to
        30 s) until the command runs."""
        holder.send(trigger)
        deadline = time.time() + 30
        while not os.path.exists(self.started) and time.time() < deadline:
            time.sleep(0.01)

    def release(self):
        with open(self.fifo, "w") as f:
            f.write("go\n")
