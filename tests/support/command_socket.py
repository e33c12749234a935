"""Clients of a daemon's command socket for the tests' scripts, which run in
the daemon's namespaces (its /run/zuvd), and the hold on its preset thread
that the harness's "Hold" plug-in command gives (DaemonHarness::addHoldCommand).
"""
import os
import socket
import time


def client(name):
    """A datagram socket bound to an abstract name of its own, sending to the
    daemon's socket."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("\0zuvtest-" + name)
    s.connect("/run/zuvd/ZUVD")
    return s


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
