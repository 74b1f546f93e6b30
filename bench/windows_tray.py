#!/usr/bin/env python3
"""Card laid on -> report received by the service over HTTPS, in tray mode:
orvane.exe under wine (virtual card through the test-only winscard.dll) next to
the native tray, median of 20 each; and wine start -> icon embedded.

    windows_tray.py NATIVE_BUILD      (inside with_pcscd.sh + with_tray.sh)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "windows"))
import wine_tray  # noqa: E402
from wine_tray import rig  # noqa: E402

ROUNDS = 20


def write_config(folder):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as config:
        json.dump({"api_url": "https://localhost:%d/api" % wine_tray.PORT, "device_id": "bench-1",
                   "location": "bench", "auto_start": True, "silent_mode": False}, config)


def card_to_report(card, service, first_number):
    times = []
    for i in range(ROUNDS):
        card.lay(first_number + i)
        uid = card.summary()[-1][0]
        start = time.monotonic()
        if not rig.wait_for(lambda: service.scans_of(uid), 20):
            raise RuntimeError("no report of " + uid)
        times.append(time.monotonic() - start)
        card.take()
        time.sleep(0.5)   # the reader sees the card gone
    return statistics.median(times) * 1000


def trust_test_ca_natively(work):
    """The native client reads the system bundle: in this private mount
    namespace, the bundle plus the test CA stands in for it."""
    bundle = "/etc/ssl/certs/ca-certificates.crt"
    merged = os.path.join(work, "bundle.crt")
    with open(merged, "w") as out:
        out.write(open(bundle).read() + open(os.path.join(work, "ca.pem")).read())
    subprocess.run(["mount", "--bind", merged, bundle], check=True)


def main():
    native = os.path.abspath(sys.argv[1])
    windows = os.path.join(native, "windows")
    run = wine_tray.Run(native, windows)
    results = {}
    try:
        write_config(run.orvane)
        run.trays = []
        tray = run.start_tray("bench-wine")
        results["wine start -> icon embedded (s)"] = run.figures["start_to_icon_s"][0]
        results["wine: card laid on -> report received (ms, median of %d)" % ROUNDS] = round(
            card_to_report(run.card, run.service, 1000), 1)
        tray.kill()
        run.wine.stop()

        trust_test_ca_natively(run.work)
        write_config(os.path.join(os.environ["APPDATA"], "Orvane"))
        native_tray = rig.Tray(os.path.join(native, "nfc_reader", "orvane"),
                               os.path.join(run.work, "native.log"))
        try:
            if not native_tray.wait_started():
                raise RuntimeError("the native tray did not start: " + native_tray.log_text())
            results["native: card laid on -> report received (ms, median of %d)" % ROUNDS] = round(
                card_to_report(run.card, run.service, 2000), 1)
        finally:
            native_tray.stop()
    finally:
        for t in run.trays:
            t.kill()
        run.card.stop()
        run.service.down()
        run.relay.kill()
        run.wine.stop()
    for name, value in results.items():
        print("| %-62s | %-16s |" % (name, value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
