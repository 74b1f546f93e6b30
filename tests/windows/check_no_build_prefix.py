#!/usr/bin/env python3
"""orvane.exe names no folder of the build machine where Qt looks for its files:
the static Qt's baked prefix (qt_prfxpath=) is blanked to ".", and no Qt
library folder the build used appears anywhere in the file.
Usage: check_no_build_prefix.py <orvane.exe> <library folder>...
"""
import sys


def main(exe, folders):
    data = open(exe, "rb").read()
    at = data.find(b"qt_prfxpath=")
    if at < 0:
        print("no qt_prfxpath in the program (not a static Qt build?)")
        return 1
    value = data[at + len(b"qt_prfxpath="):data.index(0, at)]
    if value != b".":
        print(f"qt_prfxpath={value.decode(errors='replace')}")
        return 1
    for folder in folders:
        if folder and folder.encode() in data:
            print(f"the build's folder {folder} is in the program")
            return 1
    if b"qt/etc/qt.conf" not in data and b"qt.conf" not in data:
        print("no qt.conf resource")
        return 1
    print("qt_prfxpath=. and no build folder")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
