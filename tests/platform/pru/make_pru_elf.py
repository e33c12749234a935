#!/usr/bin/env python3
"""Writes a PRU program file in the ELF layout (System V gABI), for the loader tests.

  make_pru_elf.py OUT SPEC

SPEC is JSON:
  {"class": 32 | 64,
   "segments": [{"vaddr": N, "words": [..32-bit words..], "memsz": N (default: the data's size),
                 "type": 1, "flags": 5}, ...],
   "truncate": N        (optional: keep only the first N bytes of the file),
   "phoff": N           (optional: program headers claimed at this offset)}

Headers come first, then the program headers, then each segment's bytes.
"""
import json
import struct
import sys

EM_TI_PRU = 144


def elf32(spec):
    segments = spec.get("segments", [])
    ehsize, phentsize = 52, 32
    phoff = ehsize
    data_offset = phoff + phentsize * len(segments)
    blobs, headers = [], []
    for s in segments:
        data = struct.pack("<%dI" % len(s.get("words", [])), *s.get("words", []))
        filesz = len(data)
        memsz = s.get("memsz", filesz)
        headers.append(struct.pack("<8I", s.get("type", 1), data_offset, s["vaddr"], s["vaddr"], filesz, memsz,
                                   s.get("flags", 5), 4))
        blobs.append(data)
        data_offset += filesz
    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    entry = segments[-1]["vaddr"] if segments else 0
    header = ident + struct.pack("<HHIIIIIHHHHHH", 2, EM_TI_PRU, 1, entry, spec.get("phoff", phoff), 0, 0, ehsize,
                                 phentsize, len(segments), 40, 0, 0)
    return header + b"".join(headers) + b"".join(blobs)


def elf64(spec):
    ident = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    return ident + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0, 0, 0, 0, 64, 56, 0, 64, 0, 0)


def main():
    out, spec = sys.argv[1], json.loads(sys.argv[2])
    image = elf64(spec) if spec.get("class", 32) == 64 else elf32(spec)
    if "truncate" in spec:
        image = image[: spec["truncate"]]
    with open(out, "wb") as f:
        f.write(image)


main()
