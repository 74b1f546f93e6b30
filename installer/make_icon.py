#!/usr/bin/env python3
"""Writes orvane.ico from the tray's own icon images, so that the .exe and the
installer show what the tray draws (setup/tray/tray_icon.cpp). `./dev
screenshot` renders those images as icon-<size>.png; after changing the icon:

    ./dev screenshot
    python3 installer/make_icon.py installer/orvane.ico build/screenshots/icon-*.png

The tray tests compare the two.
"""
import struct
import sys
import zlib


def read_png(path):
    """(size, rows of BGRA bytes, top row first) of an 8-bit RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("%s: not a PNG" % path)
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0) or width != height:
        sys.exit("%s: want a square, 8-bit RGBA, non-interlaced PNG" % path)
    raw, stride, rows, previous = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 0xFF
        rows.append(bytes(b for px in range(width) for b in (line[4 * px + 2], line[4 * px + 1],
                                                             line[4 * px], line[4 * px + 3])))
        previous = line
    return width, rows


def dib(size, rows):
    """One icon image: a 32-bit BGRA bitmap, bottom row first (height doubled,
    as ICO wants), and an AND mask of zeros (the alpha channel rules)."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    mask_row = ((size + 31) // 32) * 4
    return header + b"".join(reversed(rows)) + bytes(mask_row * size)


def ico(pngs):
    images = sorted(read_png(path) for path in pngs)
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blobs = [dib(size, rows) for size, rows in images]
    for (size, _), blob in zip(images, blobs):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    return out + b"".join(blobs)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as f:
        f.write(ico(sys.argv[2:]))
