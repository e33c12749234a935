#!/usr/bin/env python3
"""Writes the daughterboard's v1 port-map file as the board expects it:
the control header, twelve port records 01 01 <lo> <hi>, zeros to 1024
bytes. Usage: hxb_config.py <output file>"""
import sys

HEADER = bytes([0x55] * 5 + [0xCC])
PORTS = [(0x00, 0x00), (0x10, 0x00), (0x20, 0x00), (0x30, 0x00),
         (0x40, 0x00), (0x50, 0x00), (0x60, 0x00), (0x70, 0x00),
         (0x00, 0x01), (0x02, 0x01), (0x04, 0x01), (0x06, 0x01)]

data = bytearray(HEADER)
for lo, hi in PORTS:
    data += bytes([0x01, 0x01, lo, hi])
data += bytes(1024 - len(data))
with open(sys.argv[1], "wb") as f:
    f.write(data)
