#!/usr/bin/env python3
"""The real orvane.exe tray under wine, as a till user meets it: a fresh wine
prefix on a private X display with trayer, the virtual PC/SC card through the
test-only winscard.dll, reports over HTTPS to https://localhost with the test
CA in the prefix's Root store.

    wine_tray.py NATIVE_BUILD WINDOWS_BUILD [--policy | --msi ORVANE_MSI]   (inside with_pcscd.sh + with_tray.sh)

Cases, in one prefix (making one takes ~15 s): the settings dialog driven by
keyboard from the tray menu to a registration; quit from the menu leaving no
icon; a card reported and its balloon shown; a second start opening the first
one's status window; the outbox across a service outage and a kill.
With --policy, a till set up by IT instead: the machine's policy in HKLM, a
user without config.json, whose tray registers itself and then reports a card;
with --msi the same, the policy and the program installed by orvane.msi from
its properties (msiexec /i ... /qn), the installed program started.
ORVANE_SCREENSHOT_DIR keeps a screenshot of the tray and its balloon.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "soak"))
import rig  # noqa: E402

PORT = 18443
DEVICE_ID = "win-till-1"   # what https_service.py assigns
POLICY_KEY = r"HKLM\Software\Policies\Orvane"
POLICY = {"api_url": "https://localhost:%d/api" % PORT, "location": "Skladište 2", "device_name": "*",
          "locked": ["api_url", "location"]}
EMOJI_FONTS = "/usr/share/fonts/truetype/noto"


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def x(*args):
    return run(["xdotool", *args]).stdout.split()


class Wine:
    """A fresh prefix with a wineserver of its own (private TMPDIR: one
    started outside this network namespace would reach the wrong loopback)."""

    def __init__(self, work):
        self.env = dict(os.environ)
        # wine sets APPDATA from the prefix's profile; a Unix one must not leak in.
        self.env.pop("APPDATA", None)
        self.env.update(WINEPREFIX=os.path.join(work, "prefix"), TMPDIR=os.path.join(work, "wtmp"),
                        WINEDEBUG="-all",
                        WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d;winscard=n")
        os.makedirs(self.env["TMPDIR"])
        subprocess.run(["wineboot", "--init"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        subprocess.run(["wineserver", "-w"], env=self.env, check=True)
        subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "no_proxy_autodetect.sh")],
                       env=self.env, check=True, timeout=60)
        subprocess.run(["wineserver", "-p60"], env=self.env, check=True)
        users = os.path.join(self.env["WINEPREFIX"], "drive_c", "users")
        user = next(u for u in os.listdir(users) if u.lower() != "public")
        self.appdata = os.path.join(users, user, "AppData", "Roaming")

    def popen(self, args, **kw):
        return subprocess.Popen(["wine", *args], env=self.env, stdin=subprocess.DEVNULL, **kw)

    def reg_add(self, key, name, value):
        """A string value, or a multi-string for a list (wine's reg.exe splits it at \\0)."""
        kind, data = ("REG_MULTI_SZ", "\\0".join(value)) if isinstance(value, list) else ("REG_SZ", value)
        # wine reads its arguments in the Unix locale's charset: UTF-8, as Python passes them.
        subprocess.run(["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f"],
                       env=dict(self.env, LC_ALL="C.UTF-8"), stdin=subprocess.DEVNULL, capture_output=True,
                       check=True, timeout=60)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)

    def restart(self):
        """A fresh wineserver and explorer: wine's tray host shows no more
        balloons once an icon was removed while its balloon was up."""
        self.stop()
        subprocess.run(["wineserver", "-w"], env=self.env)
        subprocess.run(["wineserver", "-p60"], env=self.env, check=True)


class Panel:
    """trayer's panel: the tray icon is the XEmbed child that appears in it."""

    def __init__(self):
        self.id = x("search", "--name", "^panel$")[0]
        self.before = self.children()

    def children(self):
        out = run(["xwininfo", "-children", "-id", self.id]).stdout
        return [line.split()[0] for line in out.splitlines() if line.strip().startswith("0x")]

    def icon(self):
        new = [c for c in self.children() if c not in self.before]
        return new[0] if new else None

    def click_icon(self, button):
        info = run(["xwininfo", "-id", self.icon()]).stdout
        val = {k.strip(): v.strip() for k, v in (l.split(":", 1) for l in info.splitlines() if ":" in l)}
        cx = int(val["Absolute upper-left X"]) + int(val["Width"]) // 2
        cy = int(val["Absolute upper-left Y"]) + int(val["Height"]) // 2
        run(["xdotool", "mousemove", str(cx), str(cy)])
        time.sleep(0.3)   # a click in the same call as the move can be lost
        run(["xdotool", "click", str(button)])


class Tray:
    def __init__(self, wine, exe, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.started_at = time.monotonic()
        self.proc = wine.popen([exe], stdout=subprocess.DEVNULL, stderr=self.log)

    def text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.log.close()


class Service:
    def __init__(self, work):
        self.record = os.path.join(work, "received.jsonl")
        self.cert, self.key = os.path.join(work, "server.pem"), os.path.join(work, "server.key")
        self.proc = None

    def up(self):
        self.proc = subprocess.Popen(["python3", os.path.join(HERE, "https_service.py"), str(PORT),
                                      self.cert, self.key, self.record], stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def down(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def received(self, path_end):
        try:
            with open(self.record, encoding="utf-8") as record:
                lines = [json.loads(line) for line in record if line.strip()]
        except FileNotFoundError:
            return []
        return [json.loads(r["body"]) for r in lines if r["path"].endswith(path_end)]

    def scans_of(self, uid):
        return [r for r in self.received("/attendance/scan") if r.get("uid") == uid]


def make_test_ca(work):
    """A CA, and a certificate for DNS:localhost that it signs."""
    def ssl(*args):
        subprocess.run(["openssl", *args], cwd=work, check=True, capture_output=True)
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=Orvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=localhost")
    with open(os.path.join(work, "ext.cnf"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
    ssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    ssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der")


def hide_emoji_font():
    """wine's GDI font fallback to Noto Color Emoji crashes the emoji menu's
    popup: hide the font in this private mount namespace (the test's only)."""
    if os.path.isdir(EMOJI_FONTS):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", EMOJI_FONTS], check=True)


def tray_windows():
    """The tray program's visible windows: wine names each after its .exe
    (balloons and the panel belong to other programs)."""
    return set(x("search", "--onlyvisible", "--classname", r"^orvane\.exe$"))


def window(name, timeout=60):
    ids = []
    rig.wait_for(lambda: bool(ids.extend(x("search", "--onlyvisible", "--name", name)) or ids), timeout)
    return ids[0] if ids else None


def keys(win, *names):
    run(["xdotool", "windowfocus", "--sync", win])
    time.sleep(0.2)
    run(["xdotool", "key", "--delay", "80", *names])


def type_text(win, text):
    run(["xdotool", "windowfocus", "--sync", win])
    run(["xdotool", "type", "--delay", "30", text])


def balloon_shown():
    """wine draws a balloon as an unnamed top-level window of its own."""
    for win in x("search", "--onlyvisible", "--maxdepth", "1", "--name", "^$"):
        geometry = run(["xdotool", "getwindowgeometry", win]).stdout
        size = geometry.rsplit("Geometry:", 1)[-1].strip().split("x")
        # Bigger than a tooltip, smaller than the root window.
        if len(size) == 2 and 100 <= int(size[0]) < 800 and 40 <= int(size[1]) < 300:
            return True
    return False


def screenshot(path):
    run(["import", "-window", "root", path])


class Run:
    def __init__(self, native, windows):
        self.work = tempfile.mkdtemp(dir=os.environ.get("TMPDIR"))
        self.failures = []
        self.figures = {}
        self.shots = os.environ.get("ORVANE_SCREENSHOT_DIR")
        hide_emoji_font()
        make_test_ca(self.work)
        self.wine = Wine(self.work)
        app = os.path.join(self.work, "app")
        os.makedirs(app)
        self.exe = shutil.copy(os.path.join(windows, "nfc_reader", "orvane.exe"), app)
        shutil.copy(os.path.join(windows, "tests", "windows", "winscard.dll"), app)
        trust = self.wine.popen([os.path.join(windows, "tests", "windows", "trust_root.exe"),
                                 os.path.join(self.work, "ca.der")])
        if trust.wait() != 0:
            raise RuntimeError("the test CA could not be put into the prefix's Root store")
        self.relay = subprocess.Popen([os.path.join(native, "tests", "windows", "scard_relay_host")],
                                      stdout=subprocess.PIPE, text=True)
        self.wine.env["ORVANE_SCARD_RELAY_PORT"] = self.relay.stdout.readline().strip()
        self.card = rig.Card(os.path.join(native, "tests", "pcsc", "vpcd_card"))
        self.service = Service(self.work)
        self.service.up()
        self.panel = Panel()
        self.orvane = os.path.join(self.wine.appdata, "Orvane")

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok

    def start_tray(self, name):
        tray = Tray(self.wine, self.exe, os.path.join(self.work, name + ".log"))
        embedded = rig.wait_for(lambda: self.panel.icon() is not None or not tray.alive(), 60)
        if self.check(embedded and tray.alive(), name + ": no icon in the tray"):
            self.figures.setdefault("start_to_icon_s", []).append(round(time.monotonic() - tray.started_at, 2))
        # Detection has run once the reader is logged.
        rig.wait_for(lambda: "reader:" in tray.text() or not tray.alive(), 90)
        self.trays.append(tray)
        return tray

    def menu(self, *names):
        # Keys sent before the menu is up go nowhere; on a busy machine it
        # can take seconds, and a right click can be lost: click again then.
        before = tray_windows()
        for _ in range(3):
            self.panel.click_icon(3)
            if rig.wait_for(lambda: tray_windows() - before, 20):
                break
        run(["xdotool", "key", "--delay", "150", *names])
        # wine shows no balloon while the icon's tooltip is up under the pointer.
        run(["xdotool", "mousemove", "10", "700"])

    def config(self):
        try:
            with open(os.path.join(self.orvane, "config.json"), encoding="utf-8") as config:
                return json.load(config)
        except (FileNotFoundError, ValueError):
            return {}

    # --- the cases -------------------------------------------------------

    def register_from_settings_dialog(self, tray):
        self.menu("Down", "Down", "Return")   # "⚙️ Postavke"
        dialog = window("Postavke")
        if not self.check(dialog, "the settings dialog did not open from the menu"):
            return
        keys(dialog, "ctrl+a")
        type_text(dialog, "https://localhost:%d/api" % PORT)
        keys(dialog, "Tab", "Tab")
        type_text(dialog, "Blagajna 1")
        keys(dialog, "Tab", "Tab", "space")   # past "Pokreni pri prijavi" to "📡 Registriraj uređaj"
        name = window("Naziv")
        if not self.check(name, "the device name prompt did not open"):
            return
        type_text(name, "Kasa-1")
        keys(name, "Return")
        done = window("Uspjeh")
        if not self.check(done, "no success message after the registration: " + tray.text()[-800:]):
            return
        keys(done, "Return")
        # Closed with Esc, as one does after "Uspjeh": the tray takes the new
        # identity all the same, so the dialog opened again shows it and its
        # "Spremi" keeps it (it once wrote the old, empty one back).
        keys(dialog, "Escape")
        if not self.check(rig.wait_for(lambda: not x("search", "--onlyvisible", "--name", "Postavke"), 30),
                          "Esc did not close the settings dialog"):
            return
        self.menu("Down", "Down", "Return")
        dialog = window("Postavke")
        if not self.check(dialog, "the settings dialog did not open again"):
            return
        keys(dialog, "Tab", "Tab", "Tab", "Tab", "Tab", "space")   # "💾 Spremi"
        self.check(rig.wait_for(lambda: not x("search", "--onlyvisible", "--name", "Postavke"), 30),
                   "Spremi did not close the settings dialog")
        self.check(rig.wait_for(lambda: self.config().get("device_id") == DEVICE_ID, 60),
                   "config.json under %%APPDATA%%\\Orvane has no device_id: %s" % self.config())
        config = self.config()
        self.check(config.get("api_url") == "https://localhost:%d/api" % PORT
                   and config.get("location") == "Blagajna 1", "config.json: %s" % config)
        registrations = self.service.received("/devices/register")
        self.check(len(registrations) == 1 and registrations[0].get("device_name") == "Kasa-1"
                   and registrations[0].get("device_type") == "windows",
                   "registrations received: %s" % registrations)

    def quit_from_menu(self, tray):
        self.menu("Up", "Return")             # "❌ Zatvori", the last entry
        ended = rig.wait_for(lambda: not tray.alive(), 60)
        self.check(ended and tray.proc.returncode == 0, "quit from the menu: still running or status %s"
                   % tray.proc.returncode)
        self.check(rig.wait_for(lambda: self.panel.icon() is None, 30), "quit left its icon in the tray")

    def card_reported_with_balloon(self, tray):
        # The start's own balloon ("NFC čitač detektiran") comes and goes first:
        # on a busy machine it may not be drawn yet.
        rig.wait_for(balloon_shown, 30)
        rig.wait_for(lambda: not balloon_shown(), 60)
        self.card.lay(1)
        uid = self.card.summary()[-1][0]
        laid = time.monotonic()
        if not self.check(rig.wait_for(lambda: self.service.scans_of(uid), 60),
                          "no report of the card over HTTPS: " + tray.text()[-800:]):
            return
        self.figures["card_to_report_s"] = round(time.monotonic() - laid, 2)
        # A card left on is reported again and again, and wine starts its
        # balloon afresh with each: taken away, the last one is drawn.
        self.card.take()
        report = self.service.scans_of(uid)[0]
        self.check(report.get("device_id") == DEVICE_ID and report.get("location") == "Blagajna 1",
                   "report: %s" % report)
        # wine draws the balloon as a window of its own, some 2 s after showMessage.
        balloon = rig.wait_for(balloon_shown, 60)
        self.check(balloon, "no balloon appeared after the report")
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
            time.sleep(0.5)
            screenshot(os.path.join(self.shots, "wine_tray_balloon.png"))

    def second_start_opens_status(self, tray):
        second = self.wine.popen([self.exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            status = second.wait(90)
        except subprocess.TimeoutExpired:
            second.kill()
            status = "still running after 90 s"
        self.check(status == 0, "second start: exit status %s" % status)
        shown = window("Status")
        self.check(shown, "the second start did not open the first one's status window")
        self.check(tray.alive(), "the first tray ended after a second start")
        if shown:
            keys(shown, "Return")

    def outbox_across_outage_and_kill(self, tray):
        self.service.down()
        self.card.lay(2)
        uid = self.card.summary()[-1][0]

        def queued():
            return any(uid in body for body in rig.outbox_bodies(self.orvane))
        kept = rig.wait_for(queued, 60)
        self.card.take()
        self.check(kept, "a report during the outage is not in outbox.db: " + tray.text()[-800:])
        tray.kill()
        rig.wait_for(lambda: self.panel.icon() is None, 30)
        self.check(queued(), "the kept report is not in outbox.db after the kill")
        self.service.up()
        again = self.start_tray("tray-after-kill")
        self.check(rig.wait_for(lambda: self.service.scans_of(uid), 90),
                   "the kept report was not delivered after the restart: " + again.text()[-800:])
        self.check(rig.wait_for(lambda: not queued(), 30), "the delivered report is still in the outbox")
        return again

    def registers_from_machine_policy(self, tray):
        if not self.check(rig.wait_for(lambda: self.service.received("/devices/register"), 60),
                          "no registration from the machine's policy: " + tray.text()[-800:]):
            return
        registrations = self.service.received("/devices/register")
        # "*" is the computer's name: under wine, the Unix host's (with or without its domain).
        host = socket.gethostname()
        self.check(len(registrations) == 1 and registrations[0].get("device_name") in (host, host.split(".")[0])
                   and registrations[0].get("location") == POLICY["location"],
                   "registrations received: %s" % registrations)
        self.check(rig.wait_for(lambda: self.config().get("device_id") == DEVICE_ID, 30),
                   "config.json under %%APPDATA%%\\Orvane has no device_id: %s" % self.config())
        # The user's file holds the user's own settings only, never the policy's.
        config = self.config()
        self.check("api_url" not in config and "location" not in config, "config.json: %s" % config)
        self.card.lay(1)
        uid = self.card.summary()[-1][0]
        reported = rig.wait_for(lambda: self.service.scans_of(uid), 60)
        self.card.take()
        if self.check(reported, "no report of the card after the registration: " + tray.text()[-800:]):
            report = self.service.scans_of(uid)[0]
            self.check(report.get("device_id") == DEVICE_ID and report.get("location") == POLICY["location"],
                       "report: %s" % report)

    def till_set_up_by_hand(self):
        tray = self.start_tray("tray-first")
        if tray.alive():
            self.register_from_settings_dialog(tray)
            self.quit_from_menu(tray)
        self.wine.restart()
        tray = self.start_tray("tray-registered")
        if tray.alive():
            self.card_reported_with_balloon(tray)
            self.second_start_opens_status(tray)
            self.outbox_across_outage_and_kill(tray)

    def install_msi(self, msi):
        """orvane.msi with the policy as properties; the test's winscard.dll
        beside the installed program (this private prefix's only)."""
        properties = ["%s=%s" % (name.upper(), ",".join(value) if isinstance(value, list) else value)
                      for name, value in POLICY.items()]
        done = subprocess.run(["wine", "msiexec", "/i", msi, "/qn", *properties],
                              env=dict(self.wine.env, LC_ALL="C.UTF-8"), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=180)
        if not self.check(done.returncode == 0, "msiexec /i: exit %s" % done.returncode):
            return False
        installed = os.path.join(self.wine.env["WINEPREFIX"], "drive_c", "Program Files", "Orvane")
        shutil.copy(os.path.join(os.path.dirname(self.exe), "winscard.dll"), installed)
        self.exe = os.path.join(installed, "orvane.exe")
        return True

    def till_set_up_by_policy(self, msi=None):
        if msi:
            if not self.install_msi(msi):
                return
        else:
            for name, value in POLICY.items():
                self.wine.reg_add(POLICY_KEY, name, value)
        self.check(not os.path.exists(os.path.join(self.orvane, "config.json")), "a fresh user has a config.json")
        tray = self.start_tray("tray-policy")
        if tray.alive():
            self.registers_from_machine_policy(tray)

    def main(self, case):
        self.trays = []
        try:
            case()
        finally:
            for t in self.trays:
                t.kill()
            self.card.stop()
            self.service.down()
            self.relay.kill()
            self.wine.stop()
        print("figures: %s" % json.dumps(self.figures))
        if self.failures:
            print("FAILED:\n  " + "\n  ".join(self.failures))
            return 1
        print("ok")
        return 0


if __name__ == "__main__":
    harness = Run(sys.argv[1], sys.argv[2])
    if "--msi" in sys.argv[3:]:
        msi = sys.argv[sys.argv.index("--msi") + 1]
        sys.exit(harness.main(lambda: harness.till_set_up_by_policy(msi)))
    sys.exit(harness.main(harness.till_set_up_by_policy if "--policy" in sys.argv[3:]
                          else harness.till_set_up_by_hand))
