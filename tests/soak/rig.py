"""The pieces of a long run of the real tray: a virtual PC/SC card, a stand-in
service that can go away, and the tray process with its resource figures.
Meant to run inside tests/pcsc/with_pcscd.sh and tests/tray/with_tray.sh."""
import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def wait_for(predicate, timeout):
    """True once predicate() is, False after `timeout` seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class Card:
    """tests/pcsc/vpcd_card, laid on and taken away with a fresh UID each time."""

    def __init__(self, vpcd_card):
        self.proc = subprocess.Popen([vpcd_card], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lock = threading.Lock()
        self.layings = []  # [uid_text, atr_seen, uid_answers]
        threading.Thread(target=self._listen, daemon=True).start()

    def _listen(self):
        for line in self.proc.stdout:
            word = line.strip()
            with self.lock:
                if not self.layings:
                    continue
                if word == "atr":
                    self.layings[-1][1] = True
                elif word == "uid":
                    self.layings[-1][2] += 1

    def _send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def lay(self, number):
        uid = bytes([0x04, 0x53]) + number.to_bytes(5, "big")
        with self.lock:
            self.layings.append([":".join("%02X" % b for b in uid), False, 0])
        self._send("uid " + uid.hex().upper())
        self._send("on")

    def take(self):
        self._send("off")

    def summary(self):
        with self.lock:
            return [tuple(x) for x in self.layings]

    def stop(self):
        if self.proc.poll() is not None:
            return
        try:
            self._send("quit")
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Service:
    """The stand-in service as a process: going away means it is killed."""

    def __init__(self, port, record):
        self.port, self.record, self.proc = port, record, None
        self.downs = 0

    def up(self):
        if self.proc:
            return
        self.proc = subprocess.Popen(["python3", os.path.join(HERE, "soak_service.py"),
                                      str(self.port), self.record],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def down(self):
        if not self.proc:
            return
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc = None
        self.downs += 1

    def stop(self):
        self.down()

    def received(self):
        """(reports received, set of UIDs among them)."""
        count, uids = 0, set()
        try:
            with open(self.record, encoding="utf-8", errors="replace") as record:
                for line in record:
                    try:
                        uids.add(json.loads(line)["uid"])
                        count += 1
                    except (ValueError, KeyError, TypeError):
                        pass
        except FileNotFoundError:
            pass
        return count, uids


class Tray:
    """orvane in tray mode, its stderr in a file."""

    def __init__(self, exe, log_path, runner=(), **popen):
        """runner: the command that starts exe (e.g. wine); popen: more
        arguments for subprocess.Popen (env, user, ...)."""
        self.log_path = log_path
        self.log = open(log_path, "w")
        # ORVANE_SOAK_WRAP runs the tray under a tool, e.g. "heaptrack -o <file>".
        wrap = os.environ.get("ORVANE_SOAK_WRAP", "").split()
        self.proc = subprocess.Popen(wrap + list(runner) + [exe], stdout=subprocess.DEVNULL, stderr=self.log,
                                     **popen)
        self.pid = self.proc.pid   # the process whose figures are read
        self.ticks = os.sysconf("SC_CLK_TCK")

    def log_text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def wait_started(self, timeout=20):
        def started():
            log = self.log_text()
            # Detection is logged once it has run: the reader it found, or its error.
            return "detect_reader:" in log or "orvane: reader:" in log or not self.alive()
        return wait_for(started, timeout) and self.alive()

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / self.ticks

    def save_maps(self, path):
        """Resident memory per mapping (heap, stacks, files, shared memory), for
        telling growth of the heap from growth elsewhere."""
        rss, name = {}, None
        with open("/proc/%d/smaps" % self.pid) as smaps:
            for line in smaps:
                fields = line.split()
                if "-" in fields[0] and len(fields) >= 5:
                    name = fields[5] if len(fields) > 5 else "[anonymous]"
                elif fields[0] == "Rss:":
                    rss[name] = rss.get(name, 0) + int(fields[1])
        with open(path, "w") as out:
            for name, kib in sorted(rss.items(), key=lambda item: -item[1]):
                out.write("%8d KiB  %s\n" % (kib, name))

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.pid))

    def stop(self):
        """Ends the tray; its exit status (negative: killed by that signal)."""
        if self.log.closed:
            return self.proc.returncode
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def write_config(appdata, port, device_id="soak-1"):
    folder = os.path.join(appdata, "Orvane")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as config:
        json.dump({"api_url": "http://127.0.0.1:%d/api" % port, "device_id": device_id,
                   "location": "soak", "auto_start": True, "silent_mode": False}, config, indent=2)
    return folder


def outbox_lines(folder):
    """Reports waiting in the tray's outbox.db (read-only, beside the running tray)."""
    path = os.path.join(folder, "outbox.db")
    if not os.path.exists(path):
        return 0
    try:
        with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)) as db:
            return db.execute("SELECT count(*) FROM reports").fetchone()[0]
    except sqlite3.Error:
        return 0


def outbox_bodies(folder):
    """The bodies in the tray's outbox.db, oldest first."""
    path = os.path.join(folder, "outbox.db")
    if not os.path.exists(path):
        return []
    try:
        with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)) as db:
            return [row[0] for row in db.execute("SELECT body FROM reports ORDER BY id")]
    except sqlite3.Error:
        return []


class Desktop:
    """A private X server with trayer as the tray host, on a display number well
    above those the tests take, kept up when its last client leaves."""

    def __init__(self, workdir):
        import random
        self.procs = []
        for _ in range(20):
            number = random.randint(300, 899)
            if os.path.exists("/tmp/.X%d-lock" % number):
                continue
            log = open(os.path.join(workdir, "xvfb.log"), "w")
            xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp", "-noreset"],
                                    stdout=log, stderr=subprocess.STDOUT)
            os.environ["DISPLAY"] = ":%d" % number
            if wait_for(lambda: subprocess.run(["xdotool", "getdisplaygeometry"],
                                                 capture_output=True).returncode == 0, 10):
                self.xvfb = xvfb
                break
            xvfb.kill()
            xvfb.wait()
        else:
            raise RuntimeError("no X server came up")
        self.procs.append(self.xvfb)
        os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
        os.environ["QT_LOGGING_RULES"] = "qt.qpa.xcb.warning=false"
        run = os.path.join(workdir, "run")
        os.makedirs(run, mode=0o700, exist_ok=True)
        os.environ["XDG_RUNTIME_DIR"] = run
        # The tray's log-on entry goes below the rig's folder, not into the user's ~/.config.
        os.environ["XDG_CONFIG_HOME"] = os.path.join(workdir, "config")
        self.procs.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "32", "--transparent", "false"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # The tray host owns its selection shortly after start.
        wait_for(lambda: subprocess.run(["xdotool", "search", "--class", "trayer"],
                                          capture_output=True).returncode == 0, 10)

    def x_alive(self):
        return self.xvfb.poll() is None

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                proc.wait()
