#!/usr/bin/env python3
"""What the PRU serial program would send, from the frame it finds in DDR.

    pru_serial_reference.py lines <ddr file> <macros file>

The macros file holds "#define NAME VALUE" lines (gcc's "cpp -dM" output) of
the program's build: DMX or PIXELNET, NUMOUT and, for DMX, DATALEN. The frame
holds one record per line for 8 lines, byte p * 8 + i being position p of
line i's record: DMX records are a start code 0 and 512 channels (513 bytes),
Pixelnet records the header AA 55 55 AA 15 5D and 4096 channels (4102 bytes).
A DMX line sends the first DATALEN bytes of its record.

Prints JSON: {"protocol", "numout", "datalen", "errors": [...],
"lines": [{"line": n, "ok": bool, "error": text, "data": hex}]}, data being
the channel values the line sends (without start code or header).
"""

import json
import sys

LINES = 8
PIXELNET_HEADER = bytes([0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D])


def read_macros(path):
    macros = {}
    with open(path) as f:
        for text in f:
            parts = text.split(None, 2)
            if len(parts) >= 2 and parts[0] == "#define":
                macros[parts[1]] = parts[2].strip() if len(parts) == 3 else ""
    return macros


def lines(ddr, macros):
    errors = []
    pixelnet = "PIXELNET" in macros
    if pixelnet == ("DMX" in macros):
        errors.append("exactly one of DMX and PIXELNET must be defined")
    header = PIXELNET_HEADER if pixelnet else bytes([0])
    record = len(header) + (4096 if pixelnet else 512)
    try:
        numout = int(macros.get("NUMOUT", ""))
    except ValueError:
        numout = 0
        errors.append("NUMOUT is missing")
    if not 0 < numout <= LINES:
        errors.append("NUMOUT %d is outside 1..8" % numout)
        numout = max(0, min(numout, LINES))
    datalen = record
    if not pixelnet:
        try:
            datalen = int(macros.get("DATALEN", ""))
        except ValueError:
            datalen = 0
            errors.append("DATALEN is missing")
        if not 2 <= datalen <= record:
            errors.append("DATALEN %d is outside 2..%d" % (datalen, record))
            datalen = max(len(header), min(datalen, record))
    if len(ddr) < LINES * record:
        errors.append("the frame has %d bytes, %d are needed" % (len(ddr), LINES * record))
        ddr = ddr + bytes(LINES * record - len(ddr))

    out = []
    for i in range(numout):
        rec = bytes(ddr[p * LINES + i] for p in range(record))
        sent = rec[:datalen]
        entry = {"line": i + 1, "ok": True, "error": "", "data": sent[len(header):].hex()}
        if sent[:len(header)] != header:
            entry["ok"] = False
            entry["error"] = "record starts with %s, not %s" % (sent[:len(header)].hex(), header.hex())
        out.append(entry)
    return {
        "protocol": "Pixelnet" if pixelnet else "DMX",
        "numout": numout,
        "datalen": datalen,
        "errors": errors,
        "lines": out,
    }


def main():
    if len(sys.argv) != 4 or sys.argv[1] != "lines":
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[2], "rb") as f:
        ddr = f.read()
    print(json.dumps(lines(ddr, read_macros(sys.argv[3]))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
