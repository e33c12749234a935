#!/usr/bin/env python3
"""The PCA9685 output's arithmetic, written from the chip's data sheet and
the output's rules, for the tests to judge the plug-in by.

stdin, one case a line:  count <min> <center> <max> <dataType> <zeroBehavior> <asUsec> <frequency> <ch0> <ch1>
                     or: prescale <frequency>
stdout, one line a case: the OFF count the port is set to (-1: left as it was)
                     or: the prescale register value."""
import sys


def usec(frequency, value):
    return frequency * value * 4095 // 1000000


def count(lo, center, hi, dtype, zero, as_usec, frequency, ch0, ch1):
    if frequency <= 0:
        frequency = 50
    if as_usec:
        lo, center, hi = usec(frequency, lo), usec(frequency, center), usec(frequency, hi)

    def on_zero():
        return {0: -1, 2: center, 3: 0}.get(zero, lo)

    if dtype == 4:
        if ch0 == 0:
            return on_zero()
        out = lo + int(ch0 * (center - lo) / 32767)
    else:
        v = ch0 + 256 * ch1 if dtype in (2, 3, 5) else ch0 * 256
        if dtype in (1, 3):
            v = 65535 - v
        if v == 0 and zero != 1:
            return on_zero()
        if v <= 32766:
            out = lo + v * (center - lo) // 32767
        else:
            out = center + (v - 32767) * (hi - center) // 32767
        out &= 0xFFFF
    return min(max(out, lo), hi)


def prescale(frequency):
    if frequency <= 0:
        frequency = 50
    return min(max(int(6103.5156 / frequency + 0.5), 3), 255)


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "prescale":
        print(prescale(int(words[1])))
    else:
        print(count(*[int(w) for w in words[1:]]))
