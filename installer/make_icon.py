#!/usr/bin/env python3
"""Writes orvane.ico: the tray's icon (OrvaneApp::create_icon, a plain #2563eb
square) at the sizes Windows asks an .exe for. Run it again after changing
that icon; the tray tests compare the two.

    python3 installer/make_icon.py installer/orvane.ico
"""
import struct
import sys

COLOUR = (0x25, 0x63, 0xEB)  # #2563eb, as in OrvaneApp::create_icon
SIZES = (16, 32, 48)


def dib(size):
    """One icon image: a 32-bit BGRA bitmap (height doubled, as ICO wants) and
    its all-opaque AND mask, rows padded to 4 bytes."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    r, g, b = COLOUR
    pixels = bytes((b, g, r, 0xFF)) * (size * size)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_row * size)


def ico():
    images = [dib(size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


if __name__ == "__main__":
    with open(sys.argv[1] if len(sys.argv) > 1 else "orvane.ico", "wb") as f:
        f.write(ico())
