#!/usr/bin/env python3
"""An E1.31 receiver for the daemon tests, written from the E1.31 data
packet layout: it records every data packet that reaches UDP port 5568 as
one JSON line (kernel receive time in ms, source address and port, CID as
hex, universe, sequence number, channel values as hex) in OUTFILE, and prints
"ready" once it listens. Runs until it is terminated.

    e131_receiver.py OUTFILE
"""
import json
import socket
import struct
import sys

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
ROOT_IDENTIFIER = b"ASC-E1.17\0\0\0"


def main():
    out = open(sys.argv[1], "w")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind(("", 5568))
    print("ready", flush=True)
    while True:
        data, ancillary, _, source = s.recvmsg(2048, 256)
        if len(data) < 126 or data[4:16] != ROOT_IDENTIFIER:
            continue
        # Root vector 4, framing vector 2, DMP vector 2: a data packet.
        if data[18:22] != b"\0\0\0\x04" or data[40:44] != b"\0\0\0\x02" or data[117] != 2:
            continue
        when = 0.0
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", value[:16])
                when = sec * 1000.0 + nsec / 1e6
        count = struct.unpack(">H", data[123:125])[0] - 1  # less the start code
        record = {
            "t": when,
            "source": source[0],
            "port": source[1],
            "cid": data[22:38].hex(),
            "universe": struct.unpack(">H", data[113:115])[0],
            "sequence": data[111],
            "values": data[126:126 + count].hex(),
        }
        out.write(json.dumps(record) + "\n")
        out.flush()


if __name__ == "__main__":
    main()
