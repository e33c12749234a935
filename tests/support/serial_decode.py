#!/usr/bin/env python3
"""Decoders of the serial lighting protocols, written from their byte
tables, for the serial and USB output tests.

    serial_decode.py PROTOCOL FILE [ARGS...]

FILE holds the bytes read from the line (for "dmxline": the JSON timeline
of breaks and writes). The answer is one JSON document on stdout. Bytes that
do not fit the protocol are reported as {"garbage": offset}; a decoder
never guesses past them silently.
"""
import json
import subprocess
import sys
import tempfile

HEARTBEAT = [0x00, 0xFF, 0x81, 0x56, 0x00]


def generic(data, header, footer, count):
    header = header.encode()
    footer = footer.encode()
    size = len(header) + count + len(footer)
    frames, pos = [], 0
    while pos + size <= len(data):
        frame = data[pos:pos + size]
        if frame[:len(header)] != header or frame[len(header) + count:] != footer:
            return {"frames": frames, "garbage": pos}
        frames.append(list(frame[len(header):len(header) + count]))
        pos += size
    return {"frames": frames, "rest": len(data) - pos}


def lor_percent(code):
    if code == 0xF0:
        return 0
    if code == 0x01:
        return 100
    return 114 - code // 2


def lor(data):
    """00 unit 03 intensity 80|channel 00, and the heartbeat 00 FF 81 56 00."""
    events, pos = [], 0
    while pos < len(data):
        if list(data[pos:pos + 5]) == HEARTBEAT:
            events.append({"heartbeat": pos})
            pos += 5
            continue
        cmd = data[pos:pos + 6]
        if len(cmd) < 6:
            return {"events": events, "partial": pos}
        if cmd[0] != 0 or cmd[2] != 0x03 or not cmd[4] & 0x80 or cmd[5] != 0 or cmd[1] == 0:
            return {"events": events, "garbage": pos}
        events.append({"unit": cmd[1], "channel": cmd[4] & 0x7F, "code": cmd[3],
                       "percent": lor_percent(cmd[3])})
        pos += 6
    return {"events": events}


def lor_enhanced(data):
    """00 unit 8E, skip and data counts, 00 at the end."""
    events, pos = [], 0
    while pos < len(data):
        if list(data[pos:pos + 5]) == HEARTBEAT:
            events.append({"heartbeat": pos})
            pos += 5
            continue
        if pos + 3 > len(data) or data[pos] != 0 or data[pos + 2] != 0x8E:
            return {"events": events, "garbage": pos}
        unit = {"unit": data[pos + 1], "skip": 0, "data": [], "skipBytes": []}
        pos += 3
        while True:
            if pos >= len(data):
                return {"events": events, "partial": pos}
            b = data[pos]
            if b == 0:
                pos += 1
                break
            if b == 0x3F:
                unit["skip"] += data[pos + 1]
                unit["skipBytes"] += [0x3F, data[pos + 1]]
                pos += 2
            elif 0x21 <= b <= 0x3E:
                unit["skip"] += b & 0x1F
                unit["skipBytes"].append(b)
                pos += 1
            elif b == 0x1F:
                n = data[pos + 1]
                unit["data"] += list(data[pos + 2:pos + 2 + n])
                pos += 2 + n
            elif b <= 30:
                unit["data"] += list(data[pos + 1:pos + 1 + b])
                pos += 1 + b
            else:
                return {"events": events, "garbage": pos}
        events.append(unit)
    return {"events": events}


def renard(data):
    """7E 80 starts a frame; 7D pads are dropped; 7E, 7F never in data."""
    frames, pos = [], 0
    while pos < len(data):
        if data[pos:pos + 2] != bytes([0x7E, 0x80]):
            return {"frames": frames, "garbage": pos}
        pos += 2
        channels, pads = [], []
        while pos < len(data) and data[pos] != 0x7E:
            if data[pos] == 0x7D:
                pads.append(len(channels))
            elif data[pos] == 0x7F:
                return {"frames": frames, "garbage": pos}
            else:
                channels.append(data[pos])
            pos += 1
        frames.append({"channels": channels, "padsBefore": pads})
    return {"frames": frames}


def pixelnet(data, kind):
    header = bytes([0xAA]) if kind == "lynx" else bytes([0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D])
    frames, pos = [], 0
    while pos < len(data):
        if data[pos:pos + len(header)] != header:
            return {"frames": frames, "garbage": pos}
        body = data[pos + len(header):pos + len(header) + 4096]
        if len(body) < 4096:
            return {"frames": frames, "partial": pos}
        if 0xAA in body:
            return {"frames": frames, "garbage": pos + len(header) + body.index(0xAA)}
        frames.append({"size": len(header) + 4096, "channels": list(body)})
        pos += len(header) + 4096
    return {"frames": frames}


def dmxpro(data):
    """7E label length(lo, hi) payload E7."""
    messages, pos = [], 0
    while pos < len(data):
        if data[pos] != 0x7E or pos + 4 > len(data):
            return {"messages": messages, "garbage": pos}
        label = data[pos + 1]
        length = data[pos + 2] | data[pos + 3] << 8
        end = pos + 4 + length
        if end >= len(data) or data[end] != 0xE7:
            return {"messages": messages, "garbage": pos}
        messages.append({"label": label, "size": length + 5, "startCode": data[pos + 4],
                         "channels": list(data[pos + 5:end])})
        pos = end + 1
    return {"messages": messages}


def relay(data, count):
    states = []
    for k in range(count):
        byte = data[k // 8] if k // 8 < len(data) else 0
        states.append((byte >> (k % 8)) & 1)
    return {"relays": states, "bytes": len(data)}


def dmxline(timeline_file):
    """Draws the DMX line from the recorded break, mark and write times and
    decodes it with sigrok's uart decoder (250000 baud, 8N2)."""
    events = json.load(open(timeline_file))
    rate, baud = 2000000, 250000
    per_bit = rate // baud
    start = events[0]["us"]
    line, breaks, marks = [1] * 200, [], []
    break_samples = []  # (first, last) sample of each break
    last_break_off = None
    break_on = None

    def extend_to(us, level):
        target = 200 + int((us - start) * rate / 1000000)
        if target > len(line):
            line.extend([level] * (target - len(line)))

    for e in events:
        if e["op"] == "breakOn":
            extend_to(e["us"], 1)
            break_on = (e["us"], len(line))
        elif e["op"] == "breakOff" and break_on is not None:
            extend_to(e["us"], 0)
            breaks.append(e["us"] - break_on[0])
            break_samples.append((break_on[1], len(line)))
            last_break_off = e["us"]
            break_on = None
        elif e["op"] == "write":
            extend_to(e["us"], 1)
            if last_break_off is not None:
                marks.append(e["us"] - last_break_off)
                last_break_off = None
            for b in e["bytes"]:
                for bit in [0] + [(b >> i) & 1 for i in range(8)] + [1, 1]:
                    line.extend([bit] * per_bit)
    line.extend([1] * 200)
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(bytes(line))
        f.flush()
        out = subprocess.run(
            ["sigrok-cli", "-I", "binary:numchannels=1:samplerate=%d" % rate, "-i", f.name,
             "-P", "uart:rx=0:baudrate=%d:stop_bits=2.0" % baud, "--protocol-decoder-samplenum",
             "-A", "uart=rx-data"],
            capture_output=True, text=True, check=True).stdout
    # A break reads as a 00 with a framing error: bytes that start inside
    # a break are the break itself. Each break starts a packet.
    packets = [[] for _ in break_samples]
    for text in out.split("\n"):
        if ":" not in text or "-" not in text.split(" ")[0]:
            continue
        first = int(text.split("-")[0])
        value = text.split(":", 1)[1].strip()
        if len(value) != 2:
            continue
        if any(a <= first < b for a, b in break_samples):
            continue
        index = sum(1 for a, _ in break_samples if a <= first) - 1
        if index >= 0:
            packets[index].append(int(value, 16))
    return {"packets": packets, "breakMicros": breaks, "markMicros": marks}


def main():
    protocol, path = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    if protocol == "dmxline":
        print(json.dumps(dmxline(path)))
        return
    data = open(path, "rb").read()
    if protocol == "generic":
        result = generic(data, args[0], args[1], int(args[2]))
    elif protocol == "lor":
        result = lor(data)
    elif protocol == "lorenhanced":
        result = lor_enhanced(data)
    elif protocol == "renard":
        result = renard(data)
    elif protocol == "pixelnet":
        result = pixelnet(data, args[0])
    elif protocol == "dmxpro":
        result = dmxpro(data)
    elif protocol == "relay":
        result = relay(data, int(args[0]))
    else:
        sys.exit("unknown protocol " + protocol)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
