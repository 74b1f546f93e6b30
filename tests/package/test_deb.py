#!/usr/bin/env python3
"""The Debian package, made from this build folder by CPack (as ./dev package
does) into a private folder under umask 000: its control fields and contents,
lintian's verdict where lintian is installed, then installed with dpkg into a
throwaway root (never this machine's own) and its orvane run from there on the
system's libraries.

  test_deb.py CPACK BUILD_DIR VERSION
"""
import configparser
import gzip
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

# Where the package may put files: the program (and a helper of its own), the
# desktop's entries and icon, the admin's files.
ALLOWED = ("usr/bin/", "usr/lib/orvane/", "usr/share/applications/", "usr/share/icons/hicolor/",
           "usr/share/doc/orvane/", "usr/share/man/man1/", "etc/xdg/autostart/", "etc/modprobe.d/")
CONFFILES = ["/etc/xdg/autostart/orvane.desktop", "/etc/modprobe.d/orvane-pn533.conf"]
STATUS = {"type": "status", "reader": "Simulirani čitač", "readerType": "mock"}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(*args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)
    check(result.returncode == 0, f"{' '.join(map(str, args))}: exit {result.returncode}\n{result.stdout}{result.stderr}")
    return result.stdout


def make_package(cpack, build, out):
    # As loose a umask as anyone may have: the folders it makes must not follow it.
    run(cpack, "-G", "DEB", "--config", str(build / "CPackConfig.cmake"), "-B", str(out),
        preexec_fn=lambda: os.umask(0))
    debs = list(out.glob("*.deb"))
    check(len(debs) == 1, f"not one .deb in {out}: {debs}")
    return debs[0]


def cached(build, name):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise Failure(f"{name} not in the build's cache")


def check_control(deb, version, maintainer):
    arch = run("dpkg", "--print-architecture").strip()
    check(deb.name == f"orvane_{version}_{arch}.deb", f"file name {deb.name}")
    fields = dict(line.split(": ", 1) for line in run("dpkg-deb", "-f", str(deb), "Package", "Version",
                                                       "Architecture", "Maintainer", "Depends",
                                                       "Recommends").splitlines())
    check(fields.get("Package") == "orvane" and fields.get("Version") == version
          and fields.get("Architecture") == arch, f"control fields: {fields}")
    # The one set when building (ORVANE_PACKAGE_MAINTAINER), never a mailbox at localhost.
    check(fields.get("Maintainer") == maintainer and "localhost" not in maintainer,
          f"Maintainer {fields.get('Maintainer')}, the build's {maintainer}")
    depends = [d.split()[0] for d in fields.get("Depends", "").split(", ")]
    # From the program's shared libraries (dpkg-shlibdeps), not a list by hand.
    for library in ("libc6", "libqt5widgets5", "libpcsclite1", "libnfc6", "libcurl4", "libsqlite3-0"):
        check(library in depends, f"Depends lacks {library}: {fields.get('Depends')}")
    recommends = [d.split()[0] for d in fields.get("Recommends", "").split(", ")]
    check("pcscd" in depends + recommends, "pcscd is neither in Depends nor in Recommends")


def check_contents(deb):
    listed = run("dpkg-deb", "-c", str(deb)).splitlines()
    files = [line.split()[-1].removeprefix("./") for line in listed if not line.startswith("d")]
    stray = [f for f in files if not f.startswith(ALLOWED)]
    check(not stray, f"files outside the package's places: {stray}")
    for path in ("usr/bin/orvane", "usr/bin/orvane-tray", "usr/share/applications/orvane.desktop", "etc/xdg/autostart/orvane.desktop",
                 "etc/modprobe.d/orvane-pn533.conf", "usr/share/icons/hicolor/48x48/apps/orvane.png",
                 "usr/share/doc/orvane/copyright", "usr/share/doc/orvane/changelog.gz",
                 "usr/share/man/man1/orvane.1.gz", "usr/share/man/man1/orvane-tray.1.gz"):
        check(path in files, f"{path} not in the package")
    # A folder others may write (/etc/xdg/autostart: an entry every user runs) under any umask.
    loose = [line.split()[-1] for line in listed if line.startswith("d") and not line.startswith("drwxr-xr-x ")]
    check(not loose, f"folders not 0755: {loose}")


def check_lintian(deb):
    """Debian's own checker, where it is installed: no error."""
    lintian = shutil.which("lintian")
    if not lintian:
        print("lintian not installed: not run (apt-get install lintian)")
        return
    result = subprocess.run([lintian, str(deb)], capture_output=True, text=True, timeout=150)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    check(not errors, "lintian:\n" + "\n".join(errors))


def check_changelog(root, version, maintainer):
    with gzip.open(root / "usr/share/doc/orvane/changelog.gz", "rt", encoding="utf-8") as f:
        lines = f.read().splitlines()
    check(lines[0].startswith(f"orvane ({version}) "), f"changelog begins {lines[0]!r}")
    trailer = next((l for l in lines if l.startswith(" -- ")), "")
    check(trailer.startswith(f" -- {maintainer}  "), f"changelog's trailer {trailer!r}")


def dpkg(root, *args):
    return run("dpkg", f"--root={root}", "--force-not-root", "--force-depends", *args)


def install(root, deb):
    admin = root / "var/lib/dpkg"
    for folder in ("info", "updates", "triggers"):
        (admin / folder).mkdir(parents=True, exist_ok=True)
    for name in ("status", "available"):
        (admin / name).touch()
    dpkg(root, "-i", str(deb))


def check_desktop_entry(root, path):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(root / path, encoding="utf-8")
    check(entry.has_section("Desktop Entry"), f"{path}: no [Desktop Entry]")
    fields = entry["Desktop Entry"]
    check(fields.get("Type") == "Application", f"{path}: Type {fields.get('Type')}")
    command = fields.get("Exec", "").split()[0]
    check((root / "usr/bin" / command).is_file(), f"{path}: Exec={fields.get('Exec')} is not the installed program")
    # Once the package is removed the entry is skipped, not run at every log-on.
    check(fields.get("TryExec") == command, f"{path}: TryExec={fields.get('TryExec')}, Exec={command}")
    icons = sorted((root / "usr/share/icons/hicolor").glob(f"*/apps/{fields.get('Icon')}.png"))
    check(icons, f"{path}: no hicolor icon named {fields.get('Icon')}")
    for icon in icons:
        data = icon.read_bytes()
        check(data[:8] == b"\x89PNG\r\n\x1a\n", f"{icon} is not a PNG")
        width, height = struct.unpack(">II", data[16:24])
        check(f"{width}x{height}" == icon.parts[-3], f"{icon} is {width}x{height}")


def check_blacklist(root):
    lines = (root / "etc/modprobe.d/orvane-pn533.conf").read_text().splitlines()
    active = [l for l in lines if l.strip() and not l.lstrip().startswith("#")]
    check(not active, f"the pn533 blacklist is not all commented out: {active}")
    offered = {l.lstrip("#").strip() for l in lines}
    check({"blacklist pn533_usb", "blacklist pn533"} <= offered, "no commented blacklist lines for pn533")


def check_bridge(root, scratch):
    """STATUS and QUIT with no reader, on the system's libraries alone."""
    env = {"PATH": "/usr/bin:/bin", "HOME": str(scratch), "APPDATA": str(scratch),
           # no pcscd to find: the simulated reader
           "PCSCLITE_CSOCK_NAME": str(scratch / "no-pcscd/pcscd.comm")}
    # A sanitizer build's reports go where its run collects them.
    env.update((k, v) for k, v in os.environ.items() if k.endswith("SAN_OPTIONS"))
    result = subprocess.run([str(root / "usr/bin/orvane"), "bridge"], input=b"STATUS\nQUIT\n", env=env,
                            capture_output=True, timeout=30)
    check(result.returncode == 0, f"orvane bridge: exit {result.returncode}: {result.stderr.decode(errors='replace')}")
    lines = result.stdout.decode().splitlines()
    check([json.loads(line) for line in lines] == [STATUS, STATUS], f"orvane bridge answered {lines}")


def check_conffiles(root, deb):
    """A change to a file below /etc is the admin's: kept by a reinstall,
    kept by a removal, gone with a purge."""
    marked = root / "var/lib/dpkg/info/orvane.conffiles"
    listed = [l.strip() for l in marked.read_text().splitlines() if l.strip()] if marked.exists() else []
    check(sorted(listed) == sorted(CONFFILES), f"conffiles: {listed}")
    blacklist = root / "etc/modprobe.d/orvane-pn533.conf"
    enabled = blacklist.read_text().replace("#blacklist", "blacklist")
    blacklist.write_text(enabled)
    dpkg(root, "-i", str(deb))
    check(blacklist.read_text() == enabled, "a reinstall overwrote the admin's blacklist")
    dpkg(root, "--remove", "orvane")
    check(not (root / "usr/bin/orvane").exists(), "--remove left /usr/bin/orvane")
    check(blacklist.read_text() == enabled, "--remove dropped the admin's blacklist")
    dpkg(root, "--purge", "orvane")
    check(not any((root / c.lstrip("/")).exists() for c in CONFFILES), "--purge left files below /etc")


def main():
    cpack, build, version = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3]
    # In the build folder: a failed run keeps it there for a look.
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="package-test.", dir=build))
    try:
        maintainer = cached(build, "ORVANE_PACKAGE_MAINTAINER")
        deb = make_package(cpack, build, scratch / "out")
        check_control(deb, version, maintainer)
        check_contents(deb)
        check_lintian(deb)
        root = scratch / "root"
        install(root, deb)
        check_changelog(root, version, maintainer)
        for entry in ("usr/share/applications/orvane.desktop", "etc/xdg/autostart/orvane.desktop"):
            check_desktop_entry(root, entry)
        check_blacklist(root)
        check_bridge(root, scratch)
        check_conffiles(root, deb)
    except Failure as e:
        print(f"FAIL: {e}\nkept {scratch}", file=sys.stderr)
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
