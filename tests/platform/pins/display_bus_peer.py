#!/usr/bin/env python3
"""Stand-in for the front-panel program's side of the display-bus record.

  display_bus_peer.py NAME setup BUS DISPLAY_ON   make the 1024-byte record
  display_bus_peer.py NAME answer                 wait for a release request,
                                                  then switch the display off
  display_bus_peer.py NAME dump                   print bus, display-on flag
                                                  and release request
"""
import mmap
import os
import struct
import sys
import time

name, action = sys.argv[1], sys.argv[2]
path = "/dev/shm/" + name
if action == "setup":
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    os.ftruncate(fd, 1024)
else:
    fd = os.open(path, os.O_RDWR)
record = mmap.mmap(fd, 1024)
if action == "setup":
    struct.pack_into("iii", record, 0, int(sys.argv[3]), int(sys.argv[4]), 0)
elif action == "answer":
    deadline = time.monotonic() + 20
    while struct.unpack_from("i", record, 8)[0] != 1:
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.001)
    struct.pack_into("i", record, 4, 0)
    print("released")
elif action == "dump":
    print(*struct.unpack_from("iii", record, 0))
