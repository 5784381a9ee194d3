#!/usr/bin/env python3
"""Grid updates laid out byte by byte from the wire table with struct.pack,
independently of the C++ encoder. Prints one case a line: name, a tab, hex."""
import json
import struct


def run(length, ch, fg, bg, flags):
    return struct.pack(">HIIIH", length, ch, fg, bg, flags)


def row(*runs):
    return struct.pack(">H", len(runs)) + b"".join(runs)


def header(cols, rows, ccol, crow, flags, count):
    return struct.pack(">HHHHBH", cols, rows, ccol, crow, flags, count)


def leb(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def block(entries):
    body = json.dumps(entries, separators=(",", ":"), ensure_ascii=False).encode()
    return b"\x01" + struct.pack(">I", len(body)) + body


BLANK = run(80, 0x20, 0x00000000, 0x01000000, 0)

cases = {
    "empty": header(80, 24, 0, 0, 0x01, 0),
    "blank-row": header(80, 24, 3, 4, 0x01 | 0x02, 1) + struct.pack(">H", 0) + row(BLANK),
    "colours": header(4, 1, 0, 0, 0, 1) + struct.pack(">H", 0)
    + row(run(1, ord("a"), 0x02000009, 0x01000000, 0x0001),
          run(2, ord("b"), 0x07112233, 0x03445566, 0x0040),
          run(1, 0, 0x00000000, 0x02FFFF05, 0x0200)),
    "history": header(10, 2, 9, 1, 0x40 | 0x20 | (2 << 3), 0) + leb(300) + leb(2**64 - 1),
    "styled": header(8, 3, 0, 0, 0x04 | (1 << 3), 2)
    + struct.pack(">H", 2) + row(run(8, 0x41, 0, 0x01000000, 0x0002))
    + struct.pack(">H", 0) + row()
    + block([[2, {"links": [{"start": 0, "end": 3, "uri": "https://x.test/"}],
                  "graphemes": [[4, "e\u0301"]],
                  "styles": [{"start": 0, "end": 4, "underline": "curly", "underlineColor": 50331903}]}]]),
    "shape3": header(1, 1, 0, 0, 0x18, 0),
}
for name, data in cases.items():
    print(f"{name}\t{data.hex()}")
