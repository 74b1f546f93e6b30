#!/usr/bin/env python3
"""Soak run of the real tray: a virtual PC/SC card laid on and taken away every
0.7 s with a fresh UID each time, the service killed every few minutes and
started again, the tray's memory and CPU sampled throughout. Afterwards the
queued reports get time to drain, and every UID the reader read is looked for
among the reports the service received.

    soak.py BUILD_DIR MINUTES OUT_DIR      (inside with_pcscd.sh, as root)
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

CYCLE = 0.7           # seconds per lay-on + take-away
ON = 0.5              # of which the card lies on the reader (pcscd looks every 0.4 s)
SERVICE_EVERY = 180   # the service goes away this often...
SERVICE_DOWN = 30     # ...for this long
PORT = 18080          # the network namespace is private
DRAIN_LIMIT = 400     # longest wait for the outbox at the end (its longest back-off is 300 s)


def main():
    build, minutes, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    os.makedirs(out, exist_ok=True)
    os.environ["APPDATA"] = os.path.join(out, "appdata")
    desktop = rig.Desktop(out)
    parts = [desktop]
    try:
        return soak(build, minutes, out, desktop, parts)
    finally:
        for part in reversed(parts):
            part.stop()


def soak(build, minutes, out, desktop, parts):
    folder = rig.write_config(os.environ["APPDATA"], PORT)
    service = rig.Service(PORT, os.path.join(out, "received.jsonl"))
    parts.append(service)
    service.up()
    card = rig.Card(os.path.join(build, "tests/pcsc/vpcd_card"))
    parts.append(card)
    tray = rig.Tray(os.path.join(build, "nfc_reader/orvane"), os.path.join(out, "tray.log"))
    parts.append(tray)
    if not tray.wait_started():
        print("soak: the tray did not start; log:\n" + tray.log_text())
        return 1
    samples = open(os.path.join(out, "samples.csv"), "w")
    samples.write("seconds,rss_kib,cpu_seconds,threads,outbox,received\n")

    start = time.monotonic()
    rss_start = tray.rss_kib()
    cpu_start = tray.cpu_seconds()
    rss_warm = None
    next_sample = 0.0
    number = 0
    crashed = None
    while time.monotonic() - start < minutes * 60:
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
            if rss_warm is None and t >= 60:
                rss_warm = tray.rss_kib()
                tray.save_maps(os.path.join(out, "maps-60s.txt"))
            samples.write("%.0f,%d,%.2f,%d,%d,%d\n" % (t, tray.rss_kib(), tray.cpu_seconds(),
                                                        tray.threads(), rig.outbox_lines(folder),
                                                        service.received()[0]))
            samples.flush()
            next_sample += 10
    run_seconds = time.monotonic() - start
    outages = service.downs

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
    exit_status = tray.stop()
    card.stop()
    service.down()

    layings = card.summary()
    read = [uid for uid, _, answers in layings if answers > 0]
    seen_not_read = sum(1 for _, atr, answers in layings if atr and answers == 0)
    reports, uids = service.received()
    lost = [uid for uid in read if uid not in uids]
    log = tray.log_text()
    lines = [
        ("run", "%.1f min, tray pid %d" % (run_seconds / 60, tray.proc.pid)),
        ("cards laid on", str(len(layings))),
        ("cards read (GET UID answered)", str(len(read))),
        ("laid on, powered, not read", str(seen_not_read)),
        ("scan reports received", str(reports)),
        ("distinct UIDs received", str(len(uids))),
        ("read UIDs never received (lost)", str(len(lost))),
        ("service outages (%d s each)" % SERVICE_DOWN, str(outages)),
        ("outbox after drain", "%d reports (drain %.0f s)" % (outbox_left, drain_seconds)),
        ("RSS start / after 60 s / end", "%d / %s / %d KiB" % (rss_start, rss_warm, rss_end)),
        ("CPU during the run", "%.1f s = %.1f %% of one core" % (cpu_run, 100 * cpu_run / run_seconds)),
        ("crashes", "none" if crashed is None and alive else "exit %s" % crashed),
        ("X server", "died during the run (not the tray's doing)" if x_died else "up throughout"),
        ("exit on SIGTERM", str(exit_status)),
        ("send_scan warnings in log", str(log.count("send_scan:"))),
        ("ERROR lines in log", str(log.count("[ERROR]"))),
    ]
    text = "\n".join("%-34s %s" % line for line in lines)
    if lost:
        text += "\nfirst lost UIDs: " + ", ".join(lost[:10])
    print(text)
    with open(os.path.join(out, "summary.txt"), "w") as summary:
        summary.write(text + "\n")
    return 0 if crashed is None and alive and not lost and not x_died else 1




if __name__ == "__main__":
    sys.exit(main())
