#!/usr/bin/env python3
"""orvane-setup.exe under wine, each case in a fresh private prefix (HOME too,
and wine's menu builder off, so nothing reaches the user's desktop files).

  install_and_uninstall      silent install: program, Start-menu and Startup
                             links to it, version and icon as Windows reads them,
                             orvane.exe and uninstall.exe signed by the build's
                             certificate; the same again while a bridge runs from the
                             installed file; silent uninstall: all gone but
                             %APPDATA%\\Orvane
  interactive_without_startup  (on a display) the log-on entry and the start
                             at the end unticked: neither happens
  upgrade_over_running_tray  (on a display with trayer) the tray started from
                             its Startup link takes the unsent scan of the
                             earlier format into outbox.db; a newer installer
                             run silently ends it and leaves one tray, the new
                             one; the uninstaller ends that one and leaves no
                             icon, and the scan is still there
  policy_switches            the deployment switches write policy.json as JSON
                             in UTF-8, a value's quotes kept as text; an
                             upgrade without them keeps it, one with them
                             replaces it; the uninstaller keeps it unless
                             given /REMOVEPOLICY
  all_users                  /ALLUSERS: the tray's entry in the all-users
                             Startup folder (none of the installing user's),
                             removed by the uninstaller (called with a _?=)
  switches_quoted_whole      every switch quoted whole ("/LOCATION=Ulaz B"), /S
                             too: the full policy and the all-users link
  switches_refused           switches the installer cannot take: exit 3, a log
                             line naming it, nothing installed
  uninstall_returns_when_done  the Apps entry's QuietUninstallString returns
                             with everything gone; an unknown switch of the
                             uninstaller: exit 3, nothing removed
  msi_install_upgrade_remove orvane.msi with properties over an older build:
                             one Apps entry, the policy's registry values; a
                             downgrade refused; msiexec /x removes it all
(Wine keeps every file its user's, so an install with policy switches ends
with exit 2: the tray would not trust the policy there.)
"""
import argparse
import contextlib
import json
import os
import pathlib
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

SKIP = 77
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvane"
INSTALLED = r"C:\Program Files\Orvane\orvane.exe"
UNINSTALLER = r"C:\Program Files\Orvane\uninstall.exe"
START_MENU_LINK = "ProgramData/Microsoft/Windows/Start Menu/Programs/Orvane.lnk"
PROGRAMS = "Microsoft/Windows/Start Menu/Programs"
POLICY = "ProgramData/Orvane/policy.json"
MSI_PROPERTIES = ("API_URL", "LOCATION", "DEVICE_NAME", "COMPANY_ID", "PROXY", "LOCKED")
# A till's own data: CR LF, diacritics, a scan not yet reported.
CONFIG = '{\r\n  "api_url": "http://127.0.0.1:9/api",\r\n  "device_name": "Blagajna Šibenik"\r\n}\r\n'.encode()
OUTBOX = b'{"card_uid":"04:A1:B2:C3","timestamp":"2026-12-21T06:00:00+01:00"}\r\n'
# That scan once a tray has taken the earlier format into outbox.db.
QUEUED = OUTBOX.rstrip(b"\r\n").decode()


def outbox_bodies(folder):
    """The reports in outbox.db, oldest first (read-only, beside a running tray)."""
    path = folder / "outbox.db"
    if not path.exists():
        return []
    try:
        with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)) as db:
            return [row[0] for row in db.execute("SELECT body FROM reports ORDER BY id")]
    except sqlite3.Error:
        return []


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(condition, seconds, message):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise Failure(message() if callable(message) else message)
        time.sleep(0.2)


def wait_exit(process, seconds, message):
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        raise Failure(message) from None


class Wine:
    """A private prefix. Output goes to files: wine's services outlive a
    command and would hold a pipe open."""

    def __init__(self, root):
        self.root = root
        self.prefix = root / "prefix"
        (root / "home").mkdir()
        env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "LOCALAPPDATA", "USERPROFILE")}
        env.update(HOME=str(root / "home"), WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d")
        self.env = env
        self.runs = 0

    def run(self, *args, timeout=180):
        self.runs += 1
        out = self.root / f"run{self.runs}.out"
        with open(out, "wb") as f:
            rc = subprocess.run(["wine", *args], env=self.env, stdin=subprocess.DEVNULL, stdout=f,
                                stderr=subprocess.STDOUT, timeout=timeout).returncode
        return rc, out.read_text(errors="replace").strip()

    def start(self, *args):
        with open(self.root / "start.out", "ab") as f:
            subprocess.run(["wine", "start", *args], env=self.env, stdin=subprocess.DEVNULL, stdout=f,
                           stderr=subprocess.STDOUT, timeout=60)

    def wait_idle(self):
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=180)

    def boot(self):
        subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
        self.wait_idle()
        subprocess.run([str(pathlib.Path(__file__).with_name("no_proxy_autodetect.sh"))], env=self.env, timeout=60)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)

    def drive_c(self, relative=""):
        return self.prefix / "drive_c" / relative

    def user_folder(self):
        users = [p for p in self.drive_c("users").iterdir() if p.name != "Public"]
        check(len(users) == 1, f"one user folder expected: {users}")
        return users[0]

    def startup_link(self, programs=None):
        # wine spells the folder "StartUp"
        programs = programs or self.user_folder() / "AppData/Roaming" / PROGRAMS
        folders = [p for p in programs.iterdir() if p.name.lower() == "startup"] if programs.is_dir() else []
        check(len(folders) == 1, f"no Startup folder in {programs}")
        return folders[0] / "Orvane.lnk"

    def all_users_startup_link(self):
        return self.startup_link(self.drive_c("ProgramData") / PROGRAMS)

    def appdata(self):
        return self.user_folder() / "AppData/Roaming/Orvane"

    def windows_path(self, host_path):
        return "C:\\" + str(host_path.relative_to(self.drive_c())).replace("/", "\\")

    def registry_text(self, name):
        """A string value of the uninstall entry, spaces and all, or None."""
        rc, out = self.run("reg", "query", UNINSTALL_KEY, "/v", name)
        for line in out.splitlines() if rc == 0 else []:
            before, kind, value = line.strip().partition("REG_SZ")
            if kind and before.strip() == name:
                return value.strip()
        return None

    def setup_log(self):
        """The installer's log in the user's %TEMP% ("" when there is none)."""
        logs = list(self.drive_c("users").glob("*/**/orvane-setup.log"))
        return logs[0].read_text(encoding="utf-8", errors="replace") if logs else ""

    def registry_value(self, name):
        rc, out = self.run("reg", "query", UNINSTALL_KEY, "/v", name)
        if rc != 0:
            return None
        words = out.split()
        return words[-1] if words and name in out else None

    def tray_processes(self):
        """Running orvane.exe tray processes of this prefix, by pid."""
        return [pid for pid, args in self.orvane_processes() if not args]

    def orvane_processes(self):
        """Running orvane.exe processes of this prefix: pid and arguments."""
        found = []
        for proc in pathlib.Path("/proc").iterdir():
            if not proc.name.isdigit():
                continue
            try:
                cmdline = (proc / "cmdline").read_bytes().split(b"\0")
                environ = (proc / "environ").read_bytes().split(b"\0")
            except OSError:
                continue
            if b"WINEPREFIX=" + str(self.prefix).encode() not in environ:
                continue
            # wine pads the command line with empty strings
            if cmdline and cmdline[0].lower().endswith(b"\\orvane.exe"):
                found.append((int(proc.name), [a for a in cmdline[1:] if a]))
        return found


def z_drive(host_path):
    """A host file's path as wine's programs name it."""
    return "Z:" + str(pathlib.Path(host_path).resolve()).replace("/", "\\")


def x(*args):
    return subprocess.run(args, capture_output=True, timeout=30).stdout


def icon_pixels(window):
    """How many pixels of the window have the icon's colour: the installer's
    pages with a header (components, progress) show it, the others not."""
    rgb = x("import", "-window", window, "-depth", "8", "rgb:-")
    return sum(1 for i in range(0, len(rgb) - 2, 3) if rgb[i:i + 3] == b"\x25\x63\xeb")


def runs_image_of(pid, path):
    """True when process pid runs the file now at path (not one since replaced)."""
    inode = str(path.stat().st_ino)
    try:
        maps = pathlib.Path(f"/proc/{pid}/maps").read_text().splitlines()
    except OSError:
        return False
    return any(line.endswith(str(path)) and line.split()[4] == inode for line in maps)


class Case:
    def __init__(self, args):
        self.args = args
        self.exe = pathlib.Path(args.exe)
        self.probe_exe = args.probe

    def probe(self, wine, what, path):
        rc, out = wine.run(self.probe_exe, what, path)
        check(rc == 0, f"shell_probe {what} {path}: {rc} {out}")
        return out.splitlines()[-1].strip()

    def install(self, wine, setup, trace=False):
        """Installs silently; with trace, wine traces the processes made into the run's output file."""
        env = dict(wine.env)
        if trace:
            wine.env["WINEDEBUG"] = "+pid,+process"
        try:
            rc, out = wine.run(str(setup), "/S")
        finally:
            wine.env = env
        check(rc == 0, f"{setup.name} /S: exit {rc}: {out[-2000:]}")
        return out

    @staticmethod
    def tray_starts(trace):
        """From a +pid,+process trace: the installer's pid (the one that asked
        the old tray to quit) and the creator pid of every start of the tray."""
        made = re.compile(r'^([0-9a-f]{4}):[0-9a-f]{4}:trace:process:CreateProcessInternalW app .*? cmdline L"(.*)"$')
        installer, trays, via_shell = None, [], []
        for line in trace.splitlines():
            m = made.match(line.strip())
            if not m:
                continue
            creator, cmdline = m.group(1), m.group(2).lower()
            if cmdline.endswith('orvane.exe\\\" quit'):
                installer = creator
            elif cmdline.endswith(r'\\orvane\\orvane.exe\"'):  # as the trace spells it
                if "explorer.exe" in cmdline:
                    via_shell.append(creator)
                else:
                    trays.append(creator)
        return installer, trays, via_shell

    def run_command_line(self, wine, line):
        """Runs one command line, quotes as written (wine would quote and
        escape separate arguments): its exit code and output."""
        command = wine.root / "command.txt"
        command.write_text(line, encoding="utf-8")
        return wine.run(self.probe_exe, "exec", z_drive(command))

    def install_with(self, wine, switches, silent="/S", expect=0):
        """Installs with switches as one command line; the exit code must be expect."""
        rc, out = self.run_command_line(wine, f'"{z_drive(self.args.setup)}" {silent} {switches}')
        check(rc == expect, f"orvane-setup.exe {silent} {switches}: exit {rc}, not {expect}: {out[-2000:]}")

    def install_policy(self, wine, switches, silent="/S"):
        """Installs with policy switches. Wine keeps every file its user's
        (it takes no owner nor rights from SetSecurityInfo or icacls), so the
        tray would ignore the policy: the installer says so with exit 2 and a
        line naming the folder, and keeps the file for IT to look at."""
        before = wine.setup_log()
        self.install_with(wine, switches, silent=silent, expect=2)
        line = wine.setup_log()[len(before):]
        check("Orvane: folder not owned by the administrators (orvane-policy-folder check: 1) - exit code 2" in line,
              f"the log after a policy the tray would ignore: {line!r}")

    def uninstall(self, wine, *switches):
        # Done when it returns: no waiting for wine's processes before looking.
        rc, out = wine.run(UNINSTALLER, "/S", *switches)
        check(rc == 0, f"uninstall.exe /S: exit {rc}: {out}")

    def check_links(self, wine):
        for link in (wine.drive_c(START_MENU_LINK), wine.startup_link()):
            check(link.is_file(), f"missing {link}")
            target = self.probe(wine, "link", wine.windows_path(link))
            check(target.lower() == INSTALLED.lower(), f"{link.name} points at {target!r}")

    def check_removed(self, wine):
        for gone in (wine.drive_c("Program Files/Orvane"), wine.drive_c(START_MENU_LINK), wine.startup_link()):
            check(not gone.exists(), f"left after uninstall: {gone}")
        check(wine.registry_value("DisplayName") is None, "uninstall entry left in the registry")

    def write_data(self, wine):
        folder = wine.appdata()
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "config.json").write_bytes(CONFIG)
        (folder / "outbox.jsonl").write_bytes(OUTBOX)

    def check_data_kept(self, wine):
        folder = wine.appdata()
        for name, data in (("config.json", CONFIG), ("outbox.jsonl", OUTBOX)):
            path = folder / name
            check(path.is_file() and path.read_bytes() == data, f"{path} not kept byte for byte")

    def install_and_uninstall(self, wine):
        self.install(wine, pathlib.Path(self.args.setup))
        installed = wine.drive_c("Program Files/Orvane/orvane.exe")
        check(installed.is_file() and installed.read_bytes() == self.exe.read_bytes(),
              f"{installed} is not the built orvane.exe")
        check(wine.drive_c("Program Files/Orvane/uninstall.exe").is_file(), "no uninstall.exe")
        if self.args.check_signatures:
            signed = subprocess.run([self.args.check_signatures, self.args.sign_dir, str(installed),
                                     str(wine.drive_c("Program Files/Orvane/uninstall.exe")),
                                     str(wine.drive_c("Program Files/Orvane/uninstall-core.exe"))],
                                    capture_output=True, text=True)
            check(signed.returncode == 0, f"the installed programs' signatures: {signed.stderr}")
        self.check_links(wine)
        version = self.args.version
        check(self.probe(wine, "version", INSTALLED) == version, "orvane.exe's version resource")
        check(self.probe(wine, "version", self.args.setup) == version, "orvane-setup.exe's version resource")
        check(int(self.probe(wine, "icons", INSTALLED)) >= 1, "orvane.exe has no icon")
        check(wine.registry_value("DisplayVersion") == version, "DisplayVersion in the uninstall entry")

        self.write_data(wine)
        # Run again over itself while a host program's bridge holds the file
        # (it knows no "quit"): that process is ended, the install completes.
        bridge = subprocess.Popen(["wine", INSTALLED, "bridge"], env=wine.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: any(args == [b"bridge"] for _, args in wine.orvane_processes()), 60,
                     "the bridge did not start")
            self.install(wine, pathlib.Path(self.args.setup))
            wait_exit(bridge, 30, "the bridge outlived the install")
        finally:
            bridge.kill()
            bridge.stdin.close()
            bridge.wait()
        check(installed.read_bytes() == self.exe.read_bytes(), "a second install broke orvane.exe")
        self.check_links(wine)
        self.uninstall(wine)
        self.check_removed(wine)
        self.check_data_kept(wine)

    def interactive_without_startup(self, wine):
        """The interactive installer, driven by keys: the log-on entry
        unticked on the components page, the tray not started at the end."""
        setup = subprocess.Popen(["wine", self.args.setup], env=wine.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            title = f"^Instalacija programa Orvane {self.args.version}$"
            window = []
            wait_for(lambda: window.extend(x("xdotool", "search", "--name", title).split()) or window, 60,
                     "no installer window")
            window = window[0].decode()

            def keys(*names):
                # No window manager: the window gets the keyboard from us.
                x("xdotool", "windowfocus", window)
                time.sleep(0.3)
                x("xdotool", "key", *names)

            wait_for(lambda: icon_pixels(window) == 0, 30, "no welcome page")
            keys("Return")
            wait_for(lambda: icon_pixels(window) > 500, 30, "no components page")
            time.sleep(0.5)
            # The list has the focus, on "Orvane" (fixed): the next entry is the log-on one.
            keys("Down", "space", "Return")
            wait_for(lambda: wine.drive_c(START_MENU_LINK).exists() and icon_pixels(window) == 0, 90,
                     "no finish page")
            time.sleep(0.5)
            keys("space", "Return")
            wait_exit(setup, 30, "the installer did not end at its finish page")
        finally:
            setup.kill()
            setup.wait()
        wine.wait_idle()
        check(wine.drive_c("Program Files/Orvane/orvane.exe").is_file(), "no orvane.exe")
        check(not wine.startup_link().exists(), "a Startup link although unticked")
        check(wine.orvane_processes() == [], "a tray was started although unticked")

    def next_setup(self, root):
        """An installer of a later version whose orvane.exe differs in bytes
        (data after the image, which the loader ignores)."""
        major, minor, patch = (int(p) for p in self.args.version.split("."))
        version = f"{major}.{minor}.{patch + 1}"
        exe = root / "next" / "orvane.exe"
        exe.parent.mkdir()
        exe.write_bytes(self.exe.read_bytes() + b"\0next version\0")
        source = pathlib.Path(self.args.installer_source)
        setup = root / "next" / "orvane-setup.exe"
        built = pathlib.Path(self.args.cross_build) / "installer"
        subprocess.run([self.args.makensis, "-V2", f"-DORVANE_VERSION={version}", f"-DORVANE_EXE={exe}",
                        f"-DORVANE_ICON={source / 'orvane.ico'}", f"-DOUTFILE={setup}",
                        f"-DORVANE_UNINSTALL={built / 'uninstall.exe'}",
                        f"-DORVANE_POLICY_FOLDER={built / 'orvane-policy-folder.exe'}",
                        str(source / "orvane.nsi")], check=True, stdout=subprocess.DEVNULL)
        return setup, exe, version

    def upgrade_over_running_tray(self, wine):
        panel = subprocess.run(["xdotool", "search", "--name", "^panel$"], capture_output=True,
                               text=True).stdout.split()
        check(len(panel) >= 1, "no trayer panel")

        def children():
            out = subprocess.run(["xwininfo", "-children", "-id", panel[0]], capture_output=True,
                                 text=True).stdout
            line = next((l for l in out.splitlines() if "child" in l), "0")
            return int(line.split()[0]) if line.split()[0].isdigit() else 0

        self.write_data(wine)
        self.install(wine, pathlib.Path(self.args.setup))
        check(wine.tray_processes() == [], "a silent first install started a tray")
        # Embedded icons are the panel's children beyond those it has of its own.
        own = children()

        def icons():
            return children() - own
        # As at log-on: the Startup entry.
        wine.start(wine.windows_path(wine.startup_link()))
        wait_for(lambda: len(wine.tray_processes()) == 1 and icons() == 1, 90, "the tray's icon did not embed")
        old = wine.tray_processes()[0]
        # The unsent scan of the earlier format is taken into outbox.db at this first start.
        wait_for(lambda: outbox_bodies(wine.appdata()) == [QUEUED], 60,
                 lambda: f"the unsent scan was not taken over: {outbox_bodies(wine.appdata())}")
        check(not wine.appdata().joinpath("outbox.jsonl").exists(), "outbox.jsonl left after the takeover")

        setup, new_exe, version = self.next_setup(wine.root)
        self.install(wine, setup, trace=True)
        trace_file = wine.root / f"run{wine.runs}.out"  # the shell's trace lands there after the installer ends
        installed = wine.drive_c("Program Files/Orvane/orvane.exe")
        check(installed.read_bytes() == new_exe.read_bytes(), "the upgrade did not replace orvane.exe")
        check(wine.registry_value("DisplayVersion") == version, "DisplayVersion after the upgrade")
        check(old not in wine.tray_processes(), "the old tray still runs after the upgrade")
        wait_for(lambda: len(wine.tray_processes()) == 1 and icons() == 1, 90,
                 lambda: f"not one tray after the upgrade: {wine.tray_processes()}, {icons()} icons")
        check(runs_image_of(wine.tray_processes()[0], installed), "the tray does not run the new orvane.exe")
        # The installer is elevated: it hands the start to the desktop's shell
        # and never starts the tray itself (wine gives every process the same
        # token, so the path it takes is what can be checked here).
        installer, trays, via_shell = self.tray_starts(trace_file.read_text(errors="replace"))
        check(installer is not None, "no request to the old tray to quit in the trace")
        check(via_shell == [installer], f"the tray was not handed to explorer.exe by the installer: {via_shell}")
        check(trays and installer not in trays, f"the installer started the tray itself: {trays} (installer {installer})")
        self.check_links(wine)

        self.uninstall(wine)
        wait_for(lambda: wine.tray_processes() == [] and icons() == 0, 30, "the tray or its icon outlived the uninstall")
        self.check_removed(wine)
        check(wine.appdata().joinpath("config.json").read_bytes() == CONFIG, "config.json not kept")
        check(outbox_bodies(wine.appdata()) == [QUEUED], "the unsent scan was not kept across the upgrade")
        return 0


    def policy_switches(self, wine):
        location = 'Ulaz B\t"Šibenik" C:\\Blagajne\\ 📡'
        # Closes its string and adds members of its own, were it written as it comes.
        attack = 'x","locked":[],"api_url":"http://napadac.example'
        self.install_policy(wine, "/api_url=https://blagajne.example.hr/api/v1 "
                                  f"/LOCATION='{location}' /Device_Name={attack} /LOCKED=api_url,location")
        policy = wine.drive_c(POLICY)
        check(policy.is_file(), f"no {policy}")
        written = policy.read_bytes()
        check("Šibenik".encode() in written and "📡".encode() in written, f"not written in UTF-8: {written!r}")
        try:
            members = json.loads(written.decode("utf-8"), object_pairs_hook=lambda pairs: pairs)
        except ValueError as e:
            raise Failure(f"policy.json is not UTF-8 JSON ({e}): {written!r}") from None
        check(members == [("api_url", "https://blagajne.example.hr/api/v1"), ("location", location),
                          ("device_name", attack), ("locked", ["api_url", "location"])],
              f"policy.json: {members}")

        self.install(wine, pathlib.Path(self.args.setup))
        check(policy.read_bytes() == written, "an upgrade without switches changed the policy")
        self.install_policy(wine, "/LOCATION=Skladište")
        check(json.loads(policy.read_bytes()) == {"location": "Skladište"}, "the switches did not replace the policy")

        self.uninstall(wine)
        self.check_removed(wine)
        check(json.loads(policy.read_bytes()) == {"location": "Skladište"}, "the uninstaller removed the policy")
        self.install(wine, pathlib.Path(self.args.setup))
        self.uninstall(wine, "/REMOVEPOLICY")
        self.check_removed(wine)
        check(not policy.parent.exists(), "/REMOVEPOLICY left the policy's folder")

    def all_users(self, wine):
        self.install_with(wine, "/ALLUSERS")
        link = wine.all_users_startup_link()
        check(link.is_file(), f"no {link}")
        target = self.probe(wine, "link", wine.windows_path(link))
        check(target.lower() == INSTALLED.lower(), f"{link} points at {target!r}")
        check(not wine.startup_link().exists(), "the installing user has a Startup link of their own too")
        # With a _?= of its own, as NSIS's uninstallers are often called.
        rc, out = self.run_command_line(wine, f'"{UNINSTALLER}" /S _?=C:\\Program Files\\Orvane')
        check(rc == 0, f"uninstall.exe /S _?=...: exit {rc}: {out}")
        self.check_removed(wine)
        check(not link.exists(), f"left after uninstall: {link}")

    def switches_quoted_whole(self, wine):
        """Each switch quoted whole, as PowerShell and management agents pass
        them, /S too."""
        self.install_policy(wine, '"/API_URL=https://blagajne.example.hr/api" "/LOCATION=Ulaz B" "/DEVICE_NAME=*" '
                                  '"/COMPANY_ID=Firma 7" "/PROXY=direct" "/LOCKED=api_url,location" "/ALLUSERS"',
                            silent='"/S"')
        policy = wine.drive_c(POLICY)
        check(policy.is_file(), f"no {policy}")
        members = json.loads(policy.read_bytes(), object_pairs_hook=lambda pairs: pairs)
        check(members == [("api_url", "https://blagajne.example.hr/api"), ("location", "Ulaz B"),
                          ("device_name", "*"), ("company_id", "Firma 7"), ("proxy", "direct"),
                          ("locked", ["api_url", "location"])], f"policy.json: {members}")
        check(wine.all_users_startup_link().is_file(), "no all-users Startup link")
        check(not wine.startup_link().exists(), "the installing user has a Startup link of their own")

    # A switch the installer cannot take: exit 3, its name in the log, nothing installed.
    REFUSED = (
        ("/API_URLL=https://blagajne.example.hr/api", "/API_URLL"),
        ('/API_URL=https://blagajne.example.hr/api "/LOCKED=api_url,lokacija"', "lokacija"),
        ("/LOCKED=Location", "Location"),
        ("/ALLUSERS=1", "/ALLUSERS"),
        ('"/LOCATION=Ulaz B', "/LOCATION"),
        ("/LOCATION=Ulaz B", "B is no switch"),
        ("/LOCATION=A /LOCATION=B", "/LOCATION"),
        ("ALLUSERS", "ALLUSERS is no switch"),
    )

    def switches_refused(self, wine):
        for switches, named in self.REFUSED:
            before = wine.setup_log()
            self.install_with(wine, switches, expect=3)
            line = wine.setup_log()[len(before):]
            check(named in line and "exit code 3" in line, f"{switches}: the log says {line!r}")
            for made in (wine.drive_c("Program Files/Orvane"), wine.drive_c("ProgramData/Orvane"),
                         wine.drive_c(START_MENU_LINK), wine.startup_link(), wine.all_users_startup_link()):
                check(not made.exists(), f"{switches}: {made} was made")
            check(wine.registry_value("DisplayName") is None, f"{switches}: an uninstall entry was made")

    def uninstall_returns_when_done(self, wine):
        """The Apps entry's QuietUninstallString, run as a management tool runs
        it: everything is gone when it returns; a switch the uninstaller does
        not know ends it with exit 3 and removes nothing."""
        self.install_with(wine, "/ALLUSERS")
        rc, out = wine.run(UNINSTALLER, "/S", "/REMOVEPOLICYY")
        check(rc == 3, f"uninstall.exe /S /REMOVEPOLICYY: exit {rc}: {out}")
        check(wine.drive_c("Program Files/Orvane/orvane.exe").is_file() and wine.all_users_startup_link().is_file()
              and wine.registry_value("DisplayName") is not None, "a refused uninstall removed something")
        check("/REMOVEPOLICYY" in wine.setup_log(), "the refused uninstall is not in the log")
        quiet = wine.registry_text("QuietUninstallString")
        check(quiet is not None and "uninstall.exe" in quiet.lower(), f"QuietUninstallString: {quiet!r}")
        rc, out = self.run_command_line(wine, quiet)
        check(rc == 0, f"{quiet}: exit {rc}: {out}")
        self.check_removed(wine)
        check(not wine.all_users_startup_link().exists(), "the all-users Startup link outlived the uninstall")

    # --- orvane.msi ------------------------------------------------------

    def msiexec(self, wine, line):
        """msiexec with one command line as a management tool gives it."""
        return self.run_command_line(wine, f"msiexec {line}")

    def older_msi(self, root):
        """orvane.msi of a lower version, built from the same source."""
        major, minor, patch = (int(p) for p in self.args.version.split("."))
        version = f"{major}.{minor}.{patch - 1}" if patch else f"{major}.{minor - 1}.99" if minor else f"{major - 1}.99.99"
        stage = root / "older"
        stage.mkdir()
        shutil.copy(self.exe, stage / "orvane.exe")
        shutil.copy(pathlib.Path(self.args.installer_source) / "orvane.ico", stage / "orvane.ico")
        msi = stage / "orvane.msi"
        subprocess.run([self.args.wixl, "-a", "x64", "-D", f"Version={version}", "-D", "OrvaneExe=orvane.exe",
                        "-D", "OrvaneIcon=orvane.ico", "-o", str(msi),
                        str(pathlib.Path(self.args.installer_source) / "orvane.wxs")],
                       cwd=stage, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([str(pathlib.Path(self.args.installer_source) / "msi_finish.sh"), str(msi)], check=True)
        return msi, version

    def msi_entries(self, wine):
        """The Apps entries named Orvane: {key: DisplayVersion}."""
        rc, out = wine.run("reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall", "/s")
        entries, key, values = {}, None, {}
        for line in out.splitlines() + [""]:
            if line.startswith("HKEY_"):
                key, values = line.strip(), {}
            elif line.strip() and key:
                name, kind, value = line.strip().partition("    REG_SZ    ")
                if kind:
                    values[name.strip()] = value.strip()
                if values.get("DisplayName") == "Orvane" and "DisplayVersion" in values:
                    entries[key] = values["DisplayVersion"]
        return entries

    def policy_values(self, wine):
        rc, out = wine.run("reg", "query", r"HKLM\Software\Policies\Orvane", "/reg:64")
        values = {}
        for line in out.splitlines() if rc == 0 else []:
            parts = line.strip().split("    ")
            if len(parts) == 3:
                values[parts[0]] = parts[2].split("\\0") if parts[1] == "REG_MULTI_SZ" else parts[2]
        if "locked" in values:
            values["locked"] = [name for name in values["locked"] if name]
        return values

    def msi_install_upgrade_remove(self, wine):
        """Per machine with the policy from its properties; an upgrade from an
        older build leaves one Apps entry and the new values; a downgrade is
        refused; msiexec /x takes the program, its links and its values."""
        secure = subprocess.run(["msiinfo", "export", self.args.msi, "Property"], capture_output=True,
                                text=True, check=True).stdout
        listed = next(l.split("\t")[1].strip() for l in secure.splitlines() if l.startswith("SecureCustomProperties"))
        check(set(MSI_PROPERTIES) <= set(listed.split(";")), f"SecureCustomProperties: {listed}")
        older, older_version = self.older_msi(wine.root)
        rc, out = self.msiexec(wine, f'/i "{z_drive(older)}" /qn API_URL=http://127.0.0.1:9/api LOCATION=Stari '
                                     "LOCKED=location")
        check(rc == 0, f"msiexec /i the older build: exit {rc}: {out}")
        check(self.policy_values(wine) == {"api_url": "http://127.0.0.1:9/api", "location": "Stari",
                                           "locked": ["location"]}, f"policy: {self.policy_values(wine)}")
        rc, out = self.msiexec(wine, f'/i "{z_drive(self.args.msi)}" /qn API_URL=https://blagajne.example.hr/api '
                                     'LOCATION="Ulaz B" DEVICE_NAME=* COMPANY_ID="Firma 7" PROXY=direct '
                                     "LOCKED=api_url,location,company_id")
        check(rc == 0, f"msiexec /i over the older build: exit {rc}: {out}")
        entries = self.msi_entries(wine)
        check(list(entries.values()) == [self.args.version], f"Apps entries after the upgrade: {entries}")
        values = self.policy_values(wine)
        check(values == {"api_url": "https://blagajne.example.hr/api", "location": "Ulaz B", "device_name": "*",
                         "company_id": "Firma 7", "proxy": "direct",
                         "locked": ["api_url", "location", "company_id"]}, f"policy: {values}")
        installed = wine.drive_c("Program Files/Orvane/orvane.exe")
        check(installed.read_bytes() == self.exe.read_bytes(), "orvane.exe is not the built one")
        # Windows resolves ProgramMenuFolder and StartupFolder to the all-users
        # folders in a per-machine install; wine to the installing user's.
        links = []
        for all_users, user in ((wine.drive_c(START_MENU_LINK), wine.user_folder() / "AppData/Roaming" / PROGRAMS
                                 / "Orvane.lnk"), (wine.all_users_startup_link(), wine.startup_link())):
            found = [p for p in (all_users, user) if p.is_file()]
            check(len(found) == 1, f"not one of {all_users}, {user}")
            target = self.probe(wine, "link", wine.windows_path(found[0]))
            check(target.lower() == INSTALLED.lower(), f"{found[0]} points at {target!r}")
            links += found

        rc, out = self.msiexec(wine, f'/i "{z_drive(older)}" /qn')
        check(rc != 0, "a downgrade was not refused")
        check(list(self.msi_entries(wine).values()) == [self.args.version], "the downgrade changed the Apps entry")

        rc, out = self.msiexec(wine, f'/x "{z_drive(self.args.msi)}" /qn')
        check(rc == 0, f"msiexec /x: exit {rc}: {out}")
        check(not installed.exists() and not any(p.exists() for p in links), "left after msiexec /x")
        check(self.msi_entries(wine) == {}, f"Apps entries after msiexec /x: {self.msi_entries(wine)}")
        check(self.policy_values(wine) == {}, f"policy values after msiexec /x: {self.policy_values(wine)}")


def main():
    parser = argparse.ArgumentParser()
    for option in ("setup", "exe", "probe", "cross-build", "makensis", "installer-source", "version"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--check-signatures", help="check_signatures.sh, for the installed files")
    parser.add_argument("--sign-dir")
    parser.add_argument("--msi", help="orvane.msi, for the msi_ cases")
    parser.add_argument("--wixl", default="wixl")
    parser.add_argument("case", choices=("install_and_uninstall", "interactive_without_startup",
                                         "upgrade_over_running_tray", "policy_switches", "all_users",
                                         "switches_quoted_whole", "switches_refused",
                                         "uninstall_returns_when_done", "msi_install_upgrade_remove"))
    args = parser.parse_args()

    if args.case == "upgrade_over_running_tray":
        cache = pathlib.Path(args.cross_build) / "CMakeCache.txt"
        if "ORVANE_WITH_TRAY:BOOL=ON" not in cache.read_text():
            print("SKIP: this orvane.exe has no tray mode")
            return SKIP

    # In the build folder: a failed run keeps it there for a look.
    root = pathlib.Path(tempfile.mkdtemp(prefix="installer-test.", dir=args.cross_build))
    wine = Wine(root)
    if args.case not in ("interactive_without_startup", "upgrade_over_running_tray"):
        wine.env.pop("DISPLAY", None)
    status = 1
    try:
        wine.boot()
        status = getattr(Case(args), args.case)(wine) or 0
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
    finally:
        wine.stop()
        if status == 0:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"kept {root}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
