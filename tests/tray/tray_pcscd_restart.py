#!/usr/bin/env python3
"""pcscd killed and started again while the tray's scan worker reads a card:
the tray keeps running without burning CPU meanwhile, and once pcscd is back
the card is read and reported again.

    tray_pcscd_restart.py BUILD_DIR      (inside with_pcscd.sh + with_tray.sh)
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import rig  # noqa: E402

PORT = 18081


def reports_of(service, uid):
    return sum(1 for line in open(service.record) if uid in line) if os.path.exists(service.record) else 0


def main():
    build = sys.argv[1]
    out = tempfile.mkdtemp(dir=os.environ.get("TMPDIR"))
    rig.write_config(os.environ["APPDATA"], PORT)
    service = rig.Service(PORT, os.path.join(out, "received.jsonl"))
    service.up()
    card = rig.Card(os.path.join(build, "tests/pcsc/vpcd_card"))
    tray = rig.Tray(os.path.join(build, "nfc_reader/orvane"), os.path.join(out, "tray.log"))
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
        return ok

    try:
        if not check(tray.wait_started(), "the tray did not start"):
            return 1
        card.lay(1)
        first = card.summary()[0][0]
        check(rig.wait_for(lambda: reports_of(service, first) >= 3, 15), "no reports before pcscd went away")

        subprocess.run([os.environ["WITH_PCSCD"], "--stop", "KILL"], check=True)
        cpu_before = tray.cpu_seconds()
        time.sleep(3)
        check(tray.alive(), "the tray ended while pcscd was gone")
        idle_cpu = tray.cpu_seconds() - cpu_before
        check(idle_cpu < 1.5, "%.2f s of CPU in 3 s without pcscd" % idle_cpu)

        # The card stays on the reader; a new UID tells the reads after the restart apart.
        card.lay(2)
        second = card.summary()[-1][0]
        subprocess.run([os.environ["WITH_PCSCD"], "--start"], check=True)
        check(rig.wait_for(lambda: reports_of(service, second) >= 1, 20),
              "no report of the card after pcscd came back")
        check(tray.alive(), "the tray ended after pcscd came back")
    finally:
        status = tray.stop()
        card.stop()
        service.down()
    if failures:
        print("FAILED: " + "; ".join(failures))
        print("tray log:\n" + tray.log_text()[-3000:])
        return 1
    print("ok: tray exit status on SIGTERM %s" % status)
    return 0


if __name__ == "__main__":
    sys.exit(main())
