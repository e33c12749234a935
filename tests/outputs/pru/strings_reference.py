#!/usr/bin/env python3
"""Reference for the frames the PRU string outputs hand to the PRU, written
from the output's description, sharing no code with it.

  strings_reference.py deinterleave FRAME SLOTS LENGTH
      FRAME holds an interleaved frame: byte j of the port in slot i (both
      0-based) at offset j * SLOTS + i. Prints a JSON list with one
      hexadecimal string per slot: its first LENGTH bytes.

  strings_reference.py unflip FRAME BLOCKS
      FRAME holds bit planes: for each channel position a 64-byte block whose
      byte 8 * g + k holds in its bit p the bit (7 - g) of the byte of slot
      8 * p + k. Prints a JSON list of 64 hexadecimal strings, slot s's bytes
      for the BLOCKS channel positions.

  strings_reference.py flip FRAME BLOCKS
      The other way: FRAME holds channel-major bytes (byte j of slot s at
      j * 64 + s); prints the bit planes as one hexadecimal string.
"""
import json
import sys


def deinterleave(frame, slots, length):
    return [bytes(frame[j * slots + i] for j in range(length)).hex() for i in range(slots)]


def unflip(frame, blocks):
    out = [bytearray(blocks) for _ in range(64)]
    for j in range(blocks):
        block = frame[64 * j: 64 * j + 64]
        for g in range(8):
            for k in range(8):
                plane = block[8 * g + k]
                for p in range(8):
                    if plane & (1 << p):
                        out[8 * p + k][j] |= 1 << (7 - g)
    return [bytes(b).hex() for b in out]


def flip(frame, blocks):
    out = bytearray(64 * blocks)
    for j in range(blocks):
        for s in range(64):
            value = frame[64 * j + s]
            p, k = divmod(s, 8)
            for g in range(8):
                if value & (1 << (7 - g)):
                    out[64 * j + 8 * g + k] |= 1 << p
    return bytes(out).hex()


def main():
    command, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        frame = f.read()
    if command == "deinterleave":
        result = deinterleave(frame, int(sys.argv[3]), int(sys.argv[4]))
    elif command == "unflip":
        result = unflip(frame, int(sys.argv[3]))
    elif command == "flip":
        result = flip(frame, int(sys.argv[3]))
    else:
        sys.exit("unknown command " + command)
    json.dump(result, sys.stdout)


main()
