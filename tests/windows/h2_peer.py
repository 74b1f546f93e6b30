#!/usr/bin/env python3
"""Runs a Windows program under wine beside two HTTP/2 substitute services
(tests/support/h2_service.py) for https://localhost, whose certificate is
signed by a test CA trusted in a private wine prefix (made as tls_peer.py makes
its own) that says it is Windows 10: Schannel on Windows 7, wine's default,
has no ALPN and curl offers none there.

    h2_peer.py PROGRAM.exe [args...]

The program learns the ports from ORVANE_H2_PEER ("name=port,..."):

    h2       ALPN h2 and http/1.1, each answer after 20 ms (so requests overlap)
    http1    ALPN http/1.1 only, the same delay
    plain    plain HTTP: POST /traffic/<h2|http1> answers what that service
             told since the last such request, as JSON:
             {"tcp_connections": N, "connections": ["h2", ...],
              "requests": [{"uid", "location", "start_ns", "end_ns"}, ...]}
"""
import fcntl
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(HERE, "wine_run.sh")
SERVICE = os.path.join(HERE, "..", "support", "h2_service.py")
sys.path.insert(0, HERE)
import tls_peer  # noqa: E402  (the prefix, its trusted test CA and the certificates)


class Service:
    """One h2_service.py child; told() as H2Service::traffic() does natively."""

    def __init__(self, certs, folder, h2):
        argv = [SERVICE, "--host", "127.0.0.1", "--folder", folder, "--delay-ms", "20",
                "--cert", os.path.join(certs, "trusted.pem"), "--key", os.path.join(certs, "trusted.key")]
        self.child = subprocess.Popen(argv + ([] if h2 else ["--no-h2"]), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        words = self.child.stdout.readline().split()
        if not words or words[0] != "listening":
            sys.exit("h2_peer.py: the HTTP/2 substitute service did not start")
        self.port = int(words[1])
        self.lock = threading.Lock()

    def told(self):
        told = {"tcp_connections": 0, "connections": [], "requests": []}
        with self.lock:
            self.child.stdin.write("counts\nreset\n")
            self.child.stdin.flush()
            for line in self.child.stdout:
                words = line.split()
                if words[0] == "counts":
                    told["tcp_connections"] = int(words[1].split("=")[1])
                    return told
                if words[0] == "connection":
                    told["connections"].append(words[2])
                elif words[0] == "request":
                    told["requests"].append({"uid": words[2], "location": words[3],
                                             "start_ns": int(words[4]), "end_ns": int(words[5])})
        raise RuntimeError("the HTTP/2 substitute service ended")

    def stop(self):
        self.child.stdin.close()
        self.child.wait(10)


def traffic_server(services):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            service = services.get(self.path.rpartition("/")[2])
            body = json.dumps(service.told()).encode() if service else b"{}"
            self.send_response(200 if service else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def prepare(work, tests, env):
    """tls_peer.py's certificates and trusted CA in a prefix of our own, set to Windows 10, once."""
    certs = tls_peer.prepare(work, tests, env)
    marker = os.path.join(env["ORVANE_WINEPREFIX"], ".orvane-win10")
    with open(os.path.join(work, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(marker):
            subprocess.run([WINE_RUN, "reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/d", "win10", "/f"],
                           env=env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            open(marker, "w").close()
    return certs


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    if "--gtest_list_tests" in sys.argv:
        os.execv(WINE_RUN, [WINE_RUN, program, *sys.argv[2:]])
    tests = tls_peer.cross_build_tests(program)
    work = os.path.join(tests, "h2-peer")
    env = dict(os.environ, ORVANE_WINEPREFIX=os.path.join(work, "wineprefix"))
    certs = prepare(work, tests, env)
    with tempfile.TemporaryDirectory(prefix="orvane-h2-peer-") as folder:
        services = {"h2": Service(certs, folder, True), "http1": Service(certs, folder, False)}
        server = traffic_server(services)
        ports = ["%s=%d" % (name, s.port) for name, s in services.items()] + ["plain=%d" % server.server_address[1]]
        env["ORVANE_H2_PEER"] = ",".join(ports)
        try:
            code = subprocess.run([WINE_RUN, program, *sys.argv[2:]], env=env).returncode
        finally:
            server.shutdown()
            for service in services.values():
                service.stop()
    sys.exit(code)


if __name__ == "__main__":
    main()
