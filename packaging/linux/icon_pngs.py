#!/usr/bin/env python3
"""Writes the images of an .ico as hicolor PNGs, so that the package's icon is
the one orvane.exe and its installer show:

    icon_pngs.py orvane.ico OUT_DIR 16 24 32 48

makes OUT_DIR/<size>x<size>/apps/orvane.png for each size, which the .ico
must hold (32-bit images, as make_icon.py writes them, or PNG ones).
"""
import pathlib
import struct
import sys
import zlib


def images(ico):
    """{size: (PNG bytes or None, image data)} of every image in the .ico."""
    reserved, kind, count = struct.unpack_from("<HHH", ico)
    if reserved != 0 or kind != 1:
        sys.exit("not an .ico file")
    found = {}
    for i in range(count):
        width, _, _, _, _, _, length, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        found[width or 256] = ico[offset:offset + length]
    return found


def png_from_dib(size, dib):
    """An 8-bit RGBA PNG of a 32-bit bottom-up DIB (its AND mask is not needed:
    the alpha channel carries the same)."""
    header, width, height, _, bits = struct.unpack_from("<IiiHH", dib)
    if width != size or height != 2 * size or bits != 32:
        sys.exit(f"{size}x{size}: want a 32-bit image")
    pixels = dib[header:header + size * size * 4]
    rows = []
    for y in range(size - 1, -1, -1):
        row = bytearray(b"\0")  # filter: none
        for x in range(size):
            b, g, r, a = pixels[(y * size + x) * 4:(y * size + x) * 4 + 4]
            row += bytes((r, g, b, a))
        rows.append(bytes(row))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    found = images(pathlib.Path(sys.argv[1]).read_bytes())
    out = pathlib.Path(sys.argv[2])
    for size in (int(s) for s in sys.argv[3:]):
        if size not in found:
            sys.exit(f"{sys.argv[1]} has no {size}x{size} image")
        image = found[size]
        png = image if image.startswith(b"\x89PNG") else png_from_dib(size, image)
        path = out / f"{size}x{size}" / "apps" / "orvane.png"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(png)


if __name__ == "__main__":
    main()
