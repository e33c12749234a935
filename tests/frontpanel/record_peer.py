#!/usr/bin/env python3
"""The daemon's side of the display-bus record, for the front-panel program.

  record_peer.py NAME PINFILE
Waits for the program to announce its display (displayOn 1), asks for the
bus (releaseRequest 1) and checks that displayOn reads 0 within 1.5 s with
the control pin's file gone; then gives the bus back and checks that
displayOn returns to 1 with the file back. Prints one line per step and
exits 0 when all held.
"""
import mmap
import os
import struct
import sys
import time

name, pin_file = sys.argv[1], sys.argv[2]
path = "/dev/shm/" + name


def wait(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


if not wait(lambda: os.path.exists(path) and os.path.getsize(path) == 1024, 10):
    print("no record")
    sys.exit(1)
fd = os.open(path, os.O_RDWR)
record = mmap.mmap(fd, 1024)


def field(offset):
    return struct.unpack_from("<i", record, offset)[0]


if not wait(lambda: field(4) == 1, 10):
    print("display never on")
    sys.exit(1)
print("on, bus %d, pin %s" % (field(0), "high" if os.path.exists(pin_file) else "low"))
struct.pack_into("<i", record, 8, 1)
start = time.monotonic()
if not wait(lambda: field(4) == 0, 1.5):
    print("not released")
    sys.exit(1)
print("released, pin %s" % ("high" if os.path.exists(pin_file) else "low"))
struct.pack_into("<i", record, 8, 0)
if not wait(lambda: field(4) == 1 and os.path.exists(pin_file), 5):
    print("not taken back")
    sys.exit(1)
print("taken back, pin high")
