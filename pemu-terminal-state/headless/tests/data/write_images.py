#!/usr/bin/env python3
"""Writes small PNG, GIF and JPEG files with the standard library only, and
a random blob with its base64 forms, into the folder given as argument."""
import base64
import os
import struct
import sys
import zlib

out = sys.argv[1]


def png(width, height):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\x00" + b"\x80\x40\x20" * width
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def gif(width, height):
    # One-colour image: header, logical screen, global table, image
    # descriptor, LZW data for a single code run, trailer.
    data = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0)
    data += b"\x00\x00\x00\xff\xff\xff"
    data += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    data += b"\x02\x02\x44\x01\x00"
    return data + b"\x3b"


def jpeg(width, height):
    app0 = b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    sof = struct.pack(">BHHB", 8, height, width, 3) + b"\x01\x22\x00\x02\x11\x01\x03\x11\x01"
    return (b"\xff\xd8" + b"\xff\xe0" + struct.pack(">H", len(app0) + 2) + app0 +
            b"\xff\xc2" + struct.pack(">H", len(sof) + 2) + sof + b"\xff\xd9")


with open(os.path.join(out, "wide.png"), "wb") as f:
    f.write(png(1600, 100))
with open(os.path.join(out, "small.png"), "wb") as f:
    f.write(png(40, 68))
with open(os.path.join(out, "tall.png"), "wb") as f:
    f.write(png(160, 3400))
with open(os.path.join(out, "small.gif"), "wb") as f:
    f.write(gif(33, 17))
with open(os.path.join(out, "progressive.jpg"), "wb") as f:
    f.write(jpeg(321, 123))

blob = os.urandom(1000)
with open(os.path.join(out, "blob.bin"), "wb") as f:
    f.write(blob)
with open(os.path.join(out, "blob.b64"), "wb") as f:
    f.write(base64.encodebytes(blob))
with open(os.path.join(out, "blob.url"), "wb") as f:
    f.write(base64.urlsafe_b64encode(blob).rstrip(b"="))
