#!/usr/bin/env python3
"""The far end of a serial line for the smart-receiver listener tests.

  pty_peer.py DIR HEX [COUNT]

Opens a pseudo-terminal and writes the slave's path to DIR/slave. When
DIR/go appears, writes the bytes HEX to the master (COUNT times, 1 when not
given; a write waits while the line is full); when DIR/close appears,
closes the master (the line hangs up) and waits to be stopped.
"""
import os
import sys
import time


def wait_for(path):
    deadline = time.monotonic() + 30
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            sys.exit("gave up waiting for " + path)
        time.sleep(0.01)


def main():
    directory, data = sys.argv[1], bytes.fromhex(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    master, slave = os.openpty()
    with open(os.path.join(directory, "slave.tmp"), "w") as f:
        f.write(os.ttyname(slave))
    os.rename(os.path.join(directory, "slave.tmp"), os.path.join(directory, "slave"))
    wait_for(os.path.join(directory, "go"))
    for _ in range(count):
        written = 0
        while written < len(data):
            written += os.write(master, data[written:])
    wait_for(os.path.join(directory, "close"))
    os.close(master)
    while True:
        time.sleep(1)


main()
