#!/usr/bin/env python3
"""Runs a Windows program under tls_peer.py (its plain HTTP server among
them) with the logging proxy of the tests beside it:

    proxy_peer.py PROGRAM.exe [args...]

The program learns the proxy from ORVANE_PROXY_PEER ("port=N,log=PATH"):
it forwards to 127.0.0.1 for the name attendance.test, which only the proxy
resolves, and writes one line per request to PATH. The cases change the
prefix's Internet settings, which all share: they run one at a time.
"""
import fcntl
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY = os.path.join(HERE, "..", "support", "logging_proxy.py")


def main():
    tls_peer = [sys.executable, os.path.join(HERE, "tls_peer.py"), *sys.argv[1:]]
    if "--gtest_list_tests" in sys.argv:
        return subprocess.run(tls_peer).returncode
    lock_path = os.path.join(os.path.dirname(os.path.abspath(sys.argv[1])), "proxy-peer.lock")
    with open(lock_path, "w") as lock, tempfile.TemporaryDirectory(prefix="orvane-proxy-") as work:
        fcntl.flock(lock, fcntl.LOCK_EX)
        log = os.path.join(work, "proxy.log")
        open(log, "w").close()
        proxy = subprocess.Popen([sys.executable, PROXY, "--log", log, "--map", "attendance.test=127.0.0.1"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(proxy.stdout.readline())
            env = dict(os.environ, ORVANE_PROXY_PEER="port=%d,log=%s" % (port, log))
            return subprocess.run(tls_peer, env=env).returncode
        finally:
            proxy.stdin.close()
            proxy.wait(10)


if __name__ == "__main__":
    sys.exit(main())
