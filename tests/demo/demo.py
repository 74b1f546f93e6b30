#!/usr/bin/env python3
"""Orvane at work without hardware: a virtual card on the virtual reader of a
private pcscd, the substitute attendance service on loopback, and the real tray,
registered with that service, with a temporary settings folder.

    demo.py BUILD_DIR                    keys from the terminal (inside with_pcscd.sh)
    demo.py BUILD_DIR --screenshots DIR  a fixed script on a private display with
                                         a tray (inside with_pcscd.sh + with_tray.sh)

Keys: Enter lays a card with a new UID on the reader / takes it away, d takes the
service down, u brings it back, q quits. The terminal shows each report the
service receives and the outbox filling and draining. Ends with the tray, too.
"""
import json
import os
import pwd
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import rig  # noqa: E402

KEYS = "press Enter to lay a card on the reader, Enter again to take it away; q to quit"
MORE_KEYS = "(d: service down, u: service back up)"
REPORT_WAIT = 10  # seconds a smoke-test step waits for what it expects
PACE = 1.0        # seconds between the script's key presses, a person's pace
BALLOON = 0.8     # seconds for the balloon to come after the last read


class Terminal:
    """Whole lines from every thread, also kept in a file when asked."""

    def __init__(self, copy_path=None):
        self.lock = threading.Lock()
        self.copy = open(copy_path, "w", encoding="utf-8") if copy_path else None

    def say(self, text):
        with self.lock:
            print(text, flush=True)
            if self.copy:
                self.copy.write(text + "\n")
                self.copy.flush()


class Service:
    """orvane-substitute-service, printing each request it receives."""

    def __init__(self, exe, on_report):
        self.proc = subprocess.Popen([exe, "--print-requests"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "port":
            raise RuntimeError("the substitute service did not start")
        self.port = int(first[1])
        self.on_report = on_report
        threading.Thread(target=self._listen, daemon=True).start()

    def url(self):
        return "http://127.0.0.1:%d/api" % self.port

    def _listen(self):
        for line in self.proc.stdout:
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) == 3 and parts[0] == "request" and parts[1].endswith("/attendance/scan"):
                try:
                    self.on_report(json.loads(parts[2]))
                except ValueError:
                    self.on_report({"uid": "(not JSON) " + parts[2]})

    def command(self, word):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
                self.proc.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def register(service, location):
    """Registers the workstation with the service; the device_id it assigns."""
    body = json.dumps({"device_name": "orvane-demo", "location": location}).encode()
    request = urllib.request.Request(service.url() + "/devices/register", data=body,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)["device_id"]


def write_config(folder, api_url, device_id, location):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as config:
        json.dump({"api_url": api_url, "device_id": device_id, "location": location,
                   "auto_start": False, "silent_mode": False}, config, indent=2)


def desktop_user():
    """The user who ran sudo, whose display and tray the desktop demo uses; None for root."""
    uid = int(os.environ.get("SUDO_UID", "0") or 0)
    return pwd.getpwuid(uid) if uid else None


def tray_environment(appdata, user):
    # The tray's log-on entry goes below the demo's folder, not into the user's ~/.config.
    env = dict(os.environ, APPDATA=appdata, XDG_CONFIG_HOME=os.path.join(appdata, "config"))
    if user:
        env.update(HOME=user.pw_dir, USER=user.pw_name, LOGNAME=user.pw_name)
        run = "/run/user/%d" % user.pw_uid
        if "XDG_RUNTIME_DIR" not in env and os.path.isdir(run):
            env["XDG_RUNTIME_DIR"] = run
        bus = os.path.join(env.get("XDG_RUNTIME_DIR", run), "bus")
        if "DBUS_SESSION_BUS_ADDRESS" not in env and os.path.exists(bus):
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
    return env


class Demo:
    def __init__(self, build, work, terminal):
        self.build, self.work, self.terminal = build, work, terminal
        self.say = terminal.say
        self.parts = []
        self.laid_at = {}       # UID -> when its card was laid on
        self.received = []      # report bodies, in order of arrival
        self.received_lock = threading.Lock()
        self.card_on = False
        self.current_uid = None  # the card lying on the reader now
        self.stopping = threading.Event()
        self.last_uid, self.repeats = None, 0  # reports of the card lying on the reader, counted

    # --- start ---
    def start(self, user):
        self.service = Service(os.path.join(self.build, "tests/support/orvane-substitute-service"),
                               self.report_arrived)
        self.parts.append(self.service)
        location = "Demo"
        device_id = register(self.service, location)
        appdata = os.path.join(self.work, "appdata")
        self.folder = os.path.join(appdata, "Orvane")
        write_config(self.folder, self.service.url(), device_id, location)
        self.say("service: %s, this workstation registered as device_id %s" % (self.service.url(), device_id))
        self.say("settings: %s" % self.folder)
        if user:
            for root, dirs, files in os.walk(self.work):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.chown(name, user.pw_uid, user.pw_gid)
        self.card = rig.Card(os.path.join(self.build, "tests/pcsc/vpcd_card"))
        self.parts.append(self.card)
        self.tray_log_path = os.path.join(self.work, "tray.log")
        extra = dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[]) if user else {}
        self.tray = rig.Tray(os.path.join(self.build, "nfc_reader/orvane"), self.tray_log_path,
                             stdin=subprocess.DEVNULL, env=tray_environment(appdata, user), **extra)
        self.parts.append(self)
        if not self.tray.wait_started(30):
            raise RuntimeError("the tray did not start (exit %s):\n%s"
                               % (self.tray.proc.poll(), self.tray.log_text()))
        threading.Thread(target=self.follow_tray_log, daemon=True).start()
        threading.Thread(target=self.watch_outbox, daemon=True).start()

    # --- what the terminal shows ---
    def report_arrived(self, report):
        uid = str(report.get("uid"))
        with self.received_lock:
            self.received.append(report)
            if uid == self.last_uid:
                self.repeats += 1  # the tray reports a card again once a second for as long as it lies there
                return
            self.flush_repeats()
            self.last_uid = uid
        laid = self.laid_at.get(uid)
        after = "  (%.2f s after the card was laid on)" % (time.monotonic() - laid) if laid else ""
        if uid != self.current_uid:
            after += ", from the outbox"
        self.say("service received: uid %s  timestamp %s  device_id %s%s"
                 % (uid, report.get("timestamp"), report.get("device_id"), after))

    def flush_repeats(self):
        """Called with received_lock held."""
        if self.repeats:
            self.say("service received: ... and %d more report%s of %s"
                     % (self.repeats, "" if self.repeats == 1 else "s", self.last_uid))
            self.repeats = 0

    def follow_tray_log(self):
        """The tray's own lines about the reader, failed reports and the outbox; a line
        like one seen less than 2 s before (but for its figures) is only counted."""
        seen, hidden, quiet_since = {}, 0, time.monotonic()
        with open(self.tray_log_path, encoding="utf-8", errors="replace") as log:
            while not self.stopping.is_set():
                line = log.readline()
                now = time.monotonic()
                if not line:
                    if hidden and now - quiet_since > 1:
                        self.say("tray: ... and %d more lines like those" % hidden)
                        hidden = 0
                    time.sleep(0.1)
                    continue
                if not any(word in line for word in ("orvane: reader:", "send_scan:", "outbox:", "[ERROR]")):
                    continue
                quiet_since = now
                message = re.sub(r"[0-9]+", "", line.split("] ", 1)[-1])
                last = seen.get(message)
                seen[message] = now
                if last is not None and now - last < 2 and "outbox:" not in message:
                    hidden += 1
                    continue
                self.say("tray: " + line.rstrip())

    def watch_outbox(self):
        shown, shown_at, ticks = 0, 0.0, 0
        while not self.stopping.wait(0.1):
            ticks += 1
            if ticks % 10 == 0:
                with self.received_lock:
                    self.flush_repeats()
            waiting = rig.outbox_lines(self.folder)
            # At most twice a second while it changes, and always when it empties.
            if waiting != shown and (waiting == 0 or time.monotonic() - shown_at >= 0.5):
                self.say("outbox: %d report%s waiting" % (waiting, "" if waiting == 1 else "s"))
                shown, shown_at = waiting, time.monotonic()

    # --- what the keys do ---
    def press(self, key):
        """False once the demo is to end."""
        if key in ("\n", "\r"):
            if self.card_on:
                self.card.take()
                self.current_uid = None
                self.say("card taken away")
            else:
                number = random.getrandbits(40)
                self.card.lay(number)
                uid = self.card.summary()[-1][0]
                self.laid_at[uid] = time.monotonic()
                self.current_uid = uid
                self.say("card laid on the reader: UID %s" % uid)
            self.card_on = not self.card_on
        elif key == "d":
            self.service.command("down")
            self.say("service down: the tray keeps each card's report in the outbox (a card left lying there once);")
            self.say("              its balloons say the scan was kept for later")
        elif key == "u":
            self.service.command("up")
            self.say("service up: the outbox goes out after the next report that gets through,")
            self.say("            or at the tray's next retry (30 s, doubling up to 5 min)")
        elif key == "q":
            return False
        return True

    def tray_alive(self):
        return self.tray.alive()

    def received_uids(self):
        with self.received_lock:
            return [str(r.get("uid")) for r in self.received]

    def stop(self):
        self.stopping.set()
        self.tray.stop()

    def stop_all(self):
        for part in reversed(self.parts):
            try:
                part.stop()
            except Exception as e:  # every part gets its stop, whatever the one before did
                self.say("demo: stopping %s: %s" % (type(part).__name__, e))


def interactive(demo):
    demo.say(KEYS)
    demo.say(MORE_KEYS)
    fd = sys.stdin.fileno()
    is_tty = os.isatty(fd)
    saved = termios.tcgetattr(fd) if is_tty else None
    if is_tty:
        tty.setcbreak(fd)  # one key at a time, no echo; Ctrl-C still interrupts
    try:
        while demo.tray_alive():
            ready, _, _ = select.select([fd], [], [], 0.2)
            if not ready:
                continue
            data = os.read(fd, 64).decode(errors="replace")
            if not data:
                return  # end of input
            if not is_tty:  # a line at a time: an empty one is Enter
                data = data.replace("\n", "") or "\n"
            for key in data:
                if not demo.press(key):
                    return
        demo.say("the tray has ended")
    finally:
        if is_tty:
            termios.tcsetattr(fd, termios.TCSADRAIN, saved)


def outbox_text(folder):
    return "\n".join(rig.outbox_bodies(folder))


def screenshot(shots, name, demo):
    path = os.path.join(shots, name)
    subprocess.run(["import", "-window", "root", path], check=True)
    demo.say("screenshot: " + path)


def scripted(demo, shots):
    """The fixed script of --screenshots: a card read and reported, one kept in the
    outbox while the service is down, both delivered once it is back."""
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)
            demo.say("FAILED: " + what)
        return ok

    def received(uid):
        return lambda: uid in demo.received_uids()

    def press(key):
        time.sleep(PACE)
        demo.press(key)
        return demo.card.summary()[-1][0] if demo.card.summary() else None

    demo.say(KEYS)
    first = press("\n")
    expect(rig.wait_for(received(first), REPORT_WAIT), "no report of the first card")
    # The tray announces every read, and reads a card for as long as it lies there:
    # the balloon that stays is the last one, after the card is taken away.
    press("\n")
    time.sleep(BALLOON)
    screenshot(shots, "1-card-read.png", demo)

    press("d")
    second = press("\n")
    expect(rig.wait_for(lambda: second in outbox_text(demo.folder), REPORT_WAIT),
           "the card read while the service was down is not in the outbox")
    press("\n")
    time.sleep(BALLOON)
    screenshot(shots, "2-service-down.png", demo)

    press("u")
    third = press("\n")
    expect(rig.wait_for(received(third), REPORT_WAIT), "no report after the service came back")
    expect(rig.wait_for(received(second), REPORT_WAIT), "the report kept in the outbox never arrived")
    expect(rig.wait_for(lambda: rig.outbox_lines(demo.folder) == 0, REPORT_WAIT), "the outbox did not empty")
    press("\n")
    time.sleep(BALLOON)
    screenshot(shots, "3-service-back.png", demo)
    expect(demo.tray_alive(), "the tray ended during the demo")
    if failures:
        demo.say("tray log:\n" + demo.tray.log_text()[-3000:])
    return 1 if failures else 0


def main():
    args = sys.argv[1:]
    shots = None
    if len(args) == 3 and args[1] == "--screenshots":
        shots = os.path.abspath(args[2])
    elif len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(args[0])
    if shots:
        os.makedirs(shots, exist_ok=True)
    terminal = Terminal(os.path.join(shots, "terminal.txt") if shots else None)
    work = tempfile.mkdtemp(prefix="orvane-demo.")
    demo = Demo(build, work, terminal)

    def end(signum, frame):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGHUP, end)
    status = 0
    try:
        demo.start(None if shots else desktop_user())
        if shots:
            status = scripted(demo, shots)
        else:
            interactive(demo)
    except KeyboardInterrupt:
        pass
    except RuntimeError as e:
        terminal.say("demo: %s" % e)
        status = 1
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)  # the clean-up runs to its end
        demo.stop_all()
        shutil.rmtree(work, ignore_errors=True)
        terminal.say("demo ended")
    return status


if __name__ == "__main__":
    sys.exit(main())
