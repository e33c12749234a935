#!/usr/bin/env python3
"""Reference for the PRU panel output, written from the panel output's own
description (interleave formulas, timing tables, gamma rules, image layout)
and sharing no code with it.

  interleave KIND I W H S          -> {"rows": [...], "cols": [[...], ...]}
  brightness TIMING O L W H S D B BYROW -> {"on": [...], "off": [...], "defines": [...]}
  gamma G D                        -> [256 values]
  decode IMAGE LAYOUT [PNG]        -> per panel, [r, g, b] of each pixel row by row
  batch FILE                       -> the answers to the requests of FILE, one a line
"""
import json
import math
import struct
import sys

MAPPING = [32, 48, 96, 112, 32, 48, 96, 112, 40, 56, 104, 120, 40, 56, 104, 120,
           0, 16, 64, 80, 0, 16, 64, 80, 8, 24, 72, 88, 8, 24, 72, 88]


def c_div(a, b):
    """Integer division rounding toward zero, as C does."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def map_row(kind, I, H, S, row):
    if kind == "none":
        return row
    while row >= S:
        row -= S
    return row


def map_col(kind, I, H, S, row, col):
    if kind == "none":
        return col
    w, o, q = col // I, col % I, row // S
    if kind in ("simple", "flip"):
        if kind == "flip":
            q = 0 if (row & S) else (row | S) // S
        return o + I * (c_div(H // S, 2) - q - 1 + c_div(w * H // S, 2))
    if kind == "cluster" and S == 2:
        e = w | ((2 * row) & 12)
        bit = lambda v, n: (v >> n) & 1
        m = ((1 - bit(e, 3)) << 3) | (bit(e, 1) << 2) | (bit(e, 0) << 1) | bit(e, 2)
        return ((col & 7) ^ (7 if (row & 2) == 0 else 0)) + 8 * m
    if kind in ("zigzag", "cluster"):
        if S == 2:
            if (row & 2) == 0:
                o = I - 1 - o
        elif I == 4:
            if w % 2 == 1:
                q = (row + S) // S if row < S else (row - S) // S
        elif ((2 * row // S) & 2) == 0:
            o = I - 1 - o
        return o + I * (q + c_div(w * H // S, 2))
    if kind == "stripe":
        return o + MAPPING[(row % 8) * 4 + (w % 4)]
    raise SystemExit("unknown kind " + kind)


def interleave(kind, I, W, H, S):
    rows = [map_row(kind, I, H, S, y) for y in range(H // 2)]
    cols = [[map_col(kind, I, H, S, y, x) for x in range(W)] for y in range(H // 2)]
    return {"rows": rows, "cols": cols}


PS = {1: [1088, 2080, 3120, 4096, 5120, 6129, 7168, 8192, 9216, 10240, 11264, 12288, 13312, 14336, 15360, 16384],
      2: [2368, 4800, 7296, 9664, 12096, 14592, 16960, 19456, 21824, 24256, 26704, 29120, 31552, 33984, 36480, 38862],
      3: [2928, 5888, 8832, 11776, 14848, 17664, 20608, 23552, 26496, 29472, 32384, 35328, 38272, 41216, 44160, 47088],
      4: [2944, 5888, 8832, 11776, 14848, 17664, 20608, 23552, 26496, 29472, 32384, 35328, 38272, 41216, 44160, 47104],
      5: [2960, 5888, 8832, 11776, 14848, 17664, 20608, 23552, 26496, 29472, 32384, 35328, 38272, 41216, 44160, 47104],
      7: [3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213]}
PS[6] = PS[5]
PS[8] = PS[7]
V2 = {1: [839, 1615, 2399, 3184, 3968, 4766, 5555, 6347, 7140, 7931, 8721, 9516, 10118, 10888, 11653, 12424],
      2: [2148, 4333, 6508, 8682, 10860, 13033, 15210, 17388, 19562, 21738, 23915, 26091, 28269, 30445, 32622, 34798],
      4: [2665, 5354, 8047, 10733, 13422, 16110, 18796, 21483, 24171, 26861, 29556, 32240, 34939, 37620, 40309, 43003],
      5: [2666, 5354, 8047, 10733, 13422, 16110, 18796, 21483, 24171, 26861, 29556, 32240, 34939, 37620, 40309, 43003],
      6: PS[7]}
V2[3] = V2[2]
V2[7] = V2[8] = V2[6]
V1 = {1: [2661] + V2[4][1:], 2: V2[4], 3: V2[5], 4: PS[7],
      8: [3216, 6413, 9616] + PS[7][3:]}
V1[5] = V1[6] = V1[7] = V1[4]

BIT_ORDERS = {6: [5, 2, 1, 4, 3, 0], 7: [6, 2, 1, 4, 5, 3, 0], 8: [7, 3, 5, 1, 2, 6, 4, 0],
              9: [8, 3, 5, 1, 7, 2, 6, 4, 0], 10: [9, 4, 1, 6, 3, 8, 2, 7, 5, 0],
              11: [10, 4, 7, 2, 3, 1, 6, 9, 8, 5, 0], 12: [11, 5, 8, 2, 4, 1, 7, 10, 3, 9, 6, 0]}


def bit_order(D, by_row):
    return list(range(D - 1, -1, -1)) if by_row else BIT_ORDERS[D]


def brightness(timing, O, L, W, H, S, D, B, by_row):
    table = V2 if timing == 1 else PS if timing == 2 else V1
    t = table[O][L - 1]
    T = ((t * W) // 32) * H // (2 * S)
    M = 0x9000 if D >= 11 else 0x8000 if D == 10 else 0x6800 if D == 9 else 0x4500
    raised = T < M
    base = M if raised else T
    G = base * B // 10
    off = T - G if raised and T > G else base - G
    n = max(D, 8)
    on = [G >> i for i in range(n)]
    offs = [off] * n
    if on[n - 1] < 20:
        on[n - 1] = 20
    if on[n - 2] < on[n - 1]:
        on[n - 2] += 5
    defines = []
    index = D
    for b in bit_order(D, by_row):
        defines.append("-DBRIGHTNESS%d=%d" % (index, on[D - 1 - b]))
        defines.append("-DDELAY%d=%d" % (index, offs[D - 1 - b]))
        index -= 1
    return {"T": T, "on": on, "off": offs, "order": bit_order(D, by_row), "defines": defines}


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def gamma_table(g, D):
    g = f32(g)
    out = []
    for v in range(256):
        x = f32(v / 255.0)
        special = False
        if D == 6 and v in (2, 3):
            x, special = f32(4 / 255.0), True
        elif D == 7 and v == 1:
            x, special = f32(2 / 255.0), True
        if not special and 9 <= D <= 12:
            m = (1 << D) - 1
            r = min(m * math.pow(x, g), m)
        else:
            r = min(255 * math.pow(x, g), 255)
        if r < 0:
            out.append(0)
            continue
        e = int(math.floor(r + 0.5))
        if e == 0 and r > 0.25:
            e = 1
        out.append(e)
    return out


def decode(image_file, layout_file, png_file=None):
    """Rebuilds each panel's pixels from a bit-plane image: four little-endian
    words a clock, one per GPIO bank; the planes of a clock follow one
    another by one address row (row by row) or by a whole scan (by depth)."""
    with open(image_file, "rb") as f:
        data = f.read()
    words = struct.unpack("<%dI" % (len(data) // 4), data[: len(data) // 4 * 4])
    with open(layout_file) as f:
        lay = json.load(f)
    W, H, S, D, L = lay["W"], lay["H"], lay["S"], lay["D"], lay["L"]
    by_row = lay["byRow"]
    kind, I = lay["interleave"], lay["I"]
    order = bit_order(D, by_row)
    clocks = L * W * H // (2 * S)
    row_words = 4 * clocks
    step = row_words if by_row else S * row_words
    gpio = lay["gpio"]

    def pin_of(output, name):
        number = gpio[lay["pinout"]["outputs"][output]["pins"][name]]
        return number // 32, number % 32

    panels = []
    for p in lay["panels"]:
        o, c = p["output"], p["chain"]
        chain_offset = ((L - c - 1) * W * H * 4 // S) // 2
        pixels = []
        for y in range(H):
            upper = y < H // 2
            y0 = y if upper else y - H // 2
            r = map_row(kind, I, H, S, y0)
            base = (r * D * row_words if by_row else r * row_words) + chain_offset
            pins = [pin_of(o, colour + ("1" if upper else "2")) for colour in "rgb"]
            for x in range(W):
                xc = map_col(kind, I, H, S, y0, x)
                rgb = [0, 0, 0]
                for k, b in enumerate(order):
                    at = base + 4 * xc + k * step
                    for n, (bank, bit) in enumerate(pins):
                        if (words[at + bank] >> bit) & 1:
                            rgb[n] |= 1 << b
                pixels.append(rgb)
        panels.append(pixels)
    if png_file:
        write_png(png_file, lay, panels)
    return panels


def write_png(path, lay, panels):
    """The panels as wired: one band of panel rows per output, the chain
    from left to right; values scaled to 8 bits."""
    import zlib
    W, H, D, L = lay["W"], lay["H"], lay["D"], lay["L"]
    outputs = 1 + max(p["output"] for p in lay["panels"])
    width, height = L * W, outputs * H
    top = (1 << max(D, 8)) - 1 if D > 8 else (1 << D) - 1
    rows = [bytearray(3 * width) for _ in range(height)]
    for p, pixels in zip(lay["panels"], panels):
        for y in range(H):
            for x in range(W):
                at = 3 * (p["chain"] * W + x)
                for n in range(3):
                    rows[p["output"] * H + y][at + n] = pixels[y * W + x][n] * 255 // top
    raw = b"".join(b"\0" + bytes(r) for r in rows)

    def chunk(kind, body):
        c = struct.pack(">I", len(body)) + kind + body
        return c + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def run(cmd, a):
    if cmd == "interleave":
        result = interleave(a[0], *[int(v) for v in a[1:5]])
    elif cmd == "brightness":
        n = [int(v) for v in a]
        result = brightness(*n[:8], bool(n[8]))
    elif cmd == "gamma":
        result = gamma_table(float(a[0]), int(a[1]))
    elif cmd == "decode":
        result = decode(a[0], a[1], a[2] if len(a) > 2 else None)
    else:
        raise SystemExit("unknown command " + cmd)
    return result


def main():
    if sys.argv[1] == "batch":
        # One request a line ("command arguments..."), one answer each: a
        # python3 start costs more than every answer together.
        with open(sys.argv[2]) as f:
            requests = [line.split() for line in f if line.strip()]
        json.dump([run(r[0], r[1:]) for r in requests], sys.stdout)
    else:
        json.dump(run(sys.argv[1], sys.argv[2:]), sys.stdout)


if __name__ == "__main__":
    main()
