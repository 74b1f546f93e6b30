#!/usr/bin/env python3
"""Blanks the build machine's Qt prefix that a static Qt bakes into a program.

Qt keeps it as "qt_prfxpath=<folder>" padded with NUL bytes (its installers
patch the same place); the program's qt.conf resource (Prefix=.) is what Qt
uses, and after this no path of the build machine is left in the file.
Usage: blank_qt_prefix.py <program>
"""
import sys

MARKERS = (b"qt_prfxpath=", b"qt_epfxpath=", b"qt_hpfxpath=")


def main(path):
    data = bytearray(open(path, "rb").read())
    changed = 0
    for marker in MARKERS:
        at = data.find(marker)
        while at >= 0:
            start = at + len(marker)
            end = data.index(0, start)
            if data[start:end] != b".":
                data[start:end] = b"." + bytes(end - start - 1)
                changed += 1
            at = data.find(marker, end)
    if changed:
        open(path, "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
