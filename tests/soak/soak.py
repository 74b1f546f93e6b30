#!/usr/bin/env python3
"""Soak run of the real tray: a virtual PC/SC card laid on and taken away every
0.7 s with a fresh UID each time, the service killed every few minutes and
started again, the tray's memory and CPU sampled throughout. Afterwards the
queued reports get time to drain, and every UID the reader read is looked for
among the reports the service received.

    soak.py BUILD_DIR MINUTES OUT_DIR [--windows] [--max-slope KIB]
                                           (inside with_pcscd.sh, as root)

--windows runs the cross-built orvane.exe (BUILD_DIR/windows) under wine in a
fresh prefix, the card through the test-only winscard.dll relay. Memory is
judged by its slope after the warm-up, in KiB per 1,000 reports (delivered or
kept), not per minute: --max-slope fails the run above that.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "windows"))
import rig  # noqa: E402

CYCLE = 0.7           # seconds per lay-on + take-away
ON = 0.5              # of which the card lies on the reader (pcscd looks every 0.4 s)
SERVICE_EVERY = 180   # the service goes away this often...
SERVICE_DOWN = 30     # ...for this long
PORT = 18080          # the network namespace is private
DRAIN_LIMIT = 400     # longest wait for the outbox at the end (its longest back-off is 300 s)
WARM_UP = 60          # seconds before the memory figures count


class Native:
    """The tray of this build, its settings in OUT_DIR/appdata."""

    def __init__(self, build, out):
        self.exe = os.path.join(build, "nfc_reader/orvane")
        os.environ["APPDATA"] = os.path.join(out, "appdata")
        self.appdata = os.environ["APPDATA"]

    def start_tray(self, log):
        return rig.Tray(self.exe, log)

    def stop_tray(self, tray):
        return "exit on SIGTERM", tray.stop()

    def stop(self):
        pass


class Windows:
    """orvane.exe under wine: a fresh prefix with a wineserver of its own, the
    program beside the test-only winscard.dll, the relay to this namespace's pcscd."""

    def __init__(self, build, out):
        import wine_tray
        windows = os.path.join(build, "windows")
        wine_tray.hide_emoji_font()
        # The prefix is the run's own and goes with it.
        self.work = tempfile.mkdtemp(prefix="orvane-soak-wine.", dir=os.environ.get("TMPDIR"))
        self.wine = wine_tray.Wine(self.work)
        self.appdata = self.wine.appdata
        app = os.path.join(self.work, "app")
        os.makedirs(app)
        self.exe = shutil.copy(os.path.join(windows, "nfc_reader", "orvane.exe"), app)
        shutil.copy(os.path.join(windows, "tests", "windows", "winscard.dll"), app)
        self.relay = subprocess.Popen([os.path.join(build, "tests", "windows", "scard_relay_host")],
                                      stdout=subprocess.PIPE, text=True)
        self.wine.env["ORVANE_SCARD_RELAY_PORT"] = self.relay.stdout.readline().strip()

    def start_tray(self, log):
        return rig.Tray(self.exe, log, runner=["wine"], env=self.wine.env, stdin=subprocess.DEVNULL)

    def stop_tray(self, tray):
        """`orvane.exe quit`, as an installer ends the tray; its status, then the tray's."""
        quit_status = None
        if tray.alive():
            quit = self.wine.popen([self.exe, "quit"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                quit_status = quit.wait(60)
            except subprocess.TimeoutExpired:
                quit.kill()
                quit_status = "no answer in 60 s"
            rig.wait_for(lambda: not tray.alive(), 20)
        return "orvane.exe quit / tray exit", "%s / %s" % (quit_status, tray.stop())

    def stop(self):
        self.relay.kill()
        self.relay.wait()
        self.wine.stop()
        subprocess.run(["wineserver", "-w"], env=self.wine.env)
        shutil.rmtree(self.work, ignore_errors=True)


def slope_per_1000(points):
    """Least-squares slope of (reports, KiB) points, in KiB per 1,000 reports."""
    if len(points) < 2:
        return float("nan")
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    spread = sum((x - mean_x) ** 2 for x, _ in points)
    if spread == 0:
        return float("nan")
    return 1000 * sum((x - mean_x) * (y - mean_y) for x, y in points) / spread


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("minutes", type=float)
    parser.add_argument("out")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--max-slope", type=float, help="KiB per 1,000 reports after the warm-up")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    desktop = rig.Desktop(args.out)
    parts = [desktop]
    try:
        # After the desktop: wine takes the display from the environment.
        platform = (Windows if args.windows else Native)(os.path.abspath(args.build), args.out)
        parts.append(platform)
        return soak(platform, args, desktop, parts)
    finally:
        for part in reversed(parts):
            part.stop()


def soak(platform, args, desktop, parts):
    out = args.out
    folder = rig.write_config(platform.appdata, PORT)
    record = os.path.join(out, "received.jsonl")
    if os.path.exists(record):
        os.remove(record)   # a run before this one in the same folder
    service = rig.Service(PORT, record)
    parts.append(service)
    service.up()
    card = rig.Card(os.path.join(args.build, "tests/pcsc/vpcd_card"))
    parts.append(card)
    tray = platform.start_tray(os.path.join(out, "tray.log"))
    parts.append(tray)
    # A first wine start sets up its services as well: give it longer.
    if not tray.wait_started(timeout=120 if args.windows else 20):
        print("soak: the tray did not start; log:\n" + tray.log_text())
        return 1
    samples = open(os.path.join(out, "samples.csv"), "w")
    samples.write("seconds,rss_kib,cpu_seconds,threads,outbox,received\n")

    def reports():
        """Reports made so far: those received and those still kept."""
        return service.received()[0] + rig.outbox_lines(folder)

    start = time.monotonic()
    rss_start = tray.rss_kib()
    cpu_start = tray.cpu_seconds()
    rss_warm = None
    after_warm_up = []   # (reports, rss_kib)
    next_sample = 0.0
    number = 0
    crashed = None
    while time.monotonic() - start < args.minutes * 60:
        t = time.monotonic() - start
        phase = t % SERVICE_EVERY
        if t > SERVICE_DOWN and phase < SERVICE_DOWN:
            service.down()
        else:
            service.up()
        number += 1
        card.lay(number)
        time.sleep(ON)
        card.take()
        time.sleep(CYCLE - ON)
        if not tray.alive():
            crashed = tray.proc.returncode
            break
        if not desktop.x_alive():
            break
        if t >= next_sample:
            rss, queued, received = tray.rss_kib(), rig.outbox_lines(folder), service.received()[0]
            if t >= WARM_UP:
                if rss_warm is None:
                    rss_warm = rss
                    tray.save_maps(os.path.join(out, "maps-warm.txt"))
                after_warm_up.append((received + queued, rss))
            samples.write("%.0f,%d,%.2f,%d,%d,%d\n" % (t, rss, tray.cpu_seconds(), tray.threads(),
                                                        queued, received))
            samples.flush()
            next_sample += 10
    run_seconds = time.monotonic() - start
    outages = service.downs
    alive = tray.alive()
    rss_run_end = tray.rss_kib() if alive else 0
    reports_run = reports()
    if alive:
        tray.save_maps(os.path.join(out, "maps-run-end.txt"))

    # Drain: the service stays up until nothing is queued and nothing new arrives.
    service.up()
    drain_start = time.monotonic()
    last, stable_since = -1, time.monotonic()
    while crashed is None and time.monotonic() - drain_start < DRAIN_LIMIT:
        received = service.received()[0]
        if received != last:
            last, stable_since = received, time.monotonic()
        if rig.outbox_lines(folder) == 0 and time.monotonic() - stable_since > 10:
            break
        time.sleep(1)
    drain_seconds = time.monotonic() - drain_start
    alive = tray.alive()
    rss_end = tray.rss_kib() if alive else 0
    if alive:
        tray.save_maps(os.path.join(out, "maps-end.txt"))
    cpu_run = (tray.cpu_seconds() - cpu_start) if alive else float("nan")
    outbox_left = rig.outbox_lines(folder)
    x_died = not desktop.x_alive()
    exit_label, exit_status = platform.stop_tray(tray)
    card.stop()
    service.down()

    layings = card.summary()
    read = [uid for uid, _, answers in layings if answers > 0]
    seen_not_read = sum(1 for _, atr, answers in layings if atr and answers == 0)
    received, uids = service.received()
    lost = [uid for uid in read if uid not in uids]
    slope = slope_per_1000(after_warm_up)
    too_steep = args.max_slope is not None and not slope <= args.max_slope
    log = tray.log_text()
    lines = [
        ("run", "%.1f min, %s, tray pid %d" % (run_seconds / 60, "orvane.exe under wine" if args.windows
                                              else "native", tray.pid)),
        ("cards laid on", str(len(layings))),
        ("cards read (GET UID answered)", str(len(read))),
        ("laid on, powered, not read", str(seen_not_read)),
        ("scan reports received", str(received)),
        ("distinct UIDs received", str(len(uids))),
        ("read UIDs never received (lost)", str(len(lost))),
        ("service outages (%d s each)" % SERVICE_DOWN, str(outages)),
        ("outbox after drain", "%d reports (drain %.0f s)" % (outbox_left, drain_seconds)),
        ("RSS start / %d s / run end / drained" % WARM_UP,
         "%d / %s / %d / %d KiB" % (rss_start, rss_warm, rss_run_end, rss_end)),
        ("reports made during the run", str(reports_run)),
        ("RSS slope after %d s" % WARM_UP, "%.0f KiB per 1,000 reports (%d samples)%s" % (
            slope, len(after_warm_up), "" if args.max_slope is None else
            ", bound %.0f: %s" % (args.max_slope, "ABOVE" if too_steep else "within"))),
        ("CPU during the run", "%.1f s = %.1f %% of one core" % (cpu_run, 100 * cpu_run / run_seconds)),
        ("crashes", "none" if crashed is None and alive else "exit %s" % crashed),
        ("X server", "died during the run (not the tray's doing)" if x_died else "up throughout"),
        (exit_label, str(exit_status)),
        ("send_scan warnings in log", str(log.count("send_scan:"))),
        ("ERROR lines in log", str(log.count("[ERROR]"))),
    ]
    text = "\n".join("%-36s %s" % line for line in lines)
    if lost:
        text += "\nfirst lost UIDs: " + ", ".join(lost[:10])
    print(text)
    with open(os.path.join(out, "summary.txt"), "w") as summary:
        summary.write(text + "\n")
    return 0 if crashed is None and alive and not lost and not x_died and not too_steep else 1


if __name__ == "__main__":
    sys.exit(main())
