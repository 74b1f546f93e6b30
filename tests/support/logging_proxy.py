#!/usr/bin/env python3
"""A logging HTTP proxy on loopback for tests: forwards plain requests
(absolute-form) and CONNECT tunnels, logs one line per request, and can
answer in its own name instead.

    logging_proxy.py [--log FILE] [--answer STATUS] [--connect-answer STATUS]
                     [--map NAME=HOST ...] [--ask-auth SCHEME]

Prints its port on the first line of standard output, then serves until
killed or its standard input closes. Each log line is
"METHOD TARGET proxy-authorization=<first word or ->".
  --answer STATUS          every request (CONNECT too) answered STATUS by the proxy
  --connect-answer STATUS  only CONNECT answered STATUS (a refused tunnel)
  --map NAME=HOST          NAME resolved to HOST (a service name only the proxy knows)
  --ask-auth SCHEME        407 with Proxy-Authenticate: SCHEME to requests without credentials
"""
import argparse
import select
import socket
import socketserver
import sys
import threading

args = None
log_lock = threading.Lock()


def log(line):
    with log_lock:
        if args.log:
            with open(args.log, "a") as f:
                f.write(line + "\n")
        else:
            print(line, flush=True)


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1").split("\r\n"), rest


def header(lines, name):
    for line in lines[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return None


def answer(conn, status, extra=""):
    body = ("proxy says %d\n" % status).encode()
    conn.sendall(("HTTP/1.1 %d Proxy\r\n%sContent-Length: %d\r\nConnection: close\r\n\r\n"
                  % (status, extra, len(body))).encode() + body)


def target_address(hostport, default_port):
    host, _, port = hostport.rpartition(":") if hostport.rfind(":") > hostport.rfind("]") else (hostport, "", "")
    host = host.strip("[]")
    return args.map.get(host, host), int(port or default_port)


def relay(a, b):
    sockets = [a, b]
    while True:
        ready, _, _ = select.select(sockets, [], [], 30)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        lines, rest = read_head(conn)
        if not lines:
            return
        method, target, _ = (lines[0].split(" ") + ["", ""])[:3]
        credentials = header(lines, "proxy-authorization")
        log("%s %s proxy-authorization=%s" % (method, target, credentials.split()[0] if credentials else "-"))
        if args.ask_auth and not credentials:
            return answer(conn, 407, "Proxy-Authenticate: %s\r\n" % args.ask_auth)
        if args.answer:
            return answer(conn, args.answer)
        if method == "CONNECT":
            if args.connect_answer:
                return answer(conn, args.connect_answer)
            try:
                upstream = socket.create_connection(target_address(target, 443), timeout=10)
            except OSError:
                return answer(conn, 502)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            with upstream:
                if rest:
                    upstream.sendall(rest)
                relay(conn, upstream)
            return
        # Absolute-form: http://host[:port]/path
        if not target.startswith("http://"):
            return answer(conn, 400)
        hostport, _, path = target[len("http://"):].partition("/")
        try:
            upstream = socket.create_connection(target_address(hostport, 80), timeout=10)
        except OSError:
            return answer(conn, 502)
        kept = [l for l in lines[1:] if l.split(":")[0].strip().lower()
                not in ("proxy-authorization", "proxy-connection", "connection")]
        request = "\r\n".join(["%s /%s HTTP/1.1" % (method, path)] + kept + ["Connection: close", "", ""])
        with upstream:
            upstream.sendall(request.encode("latin-1") + rest)
            relay(conn, upstream)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--answer", type=int)
    parser.add_argument("--connect-answer", type=int)
    parser.add_argument("--ask-auth")
    parser.add_argument("--map", action="append", default=[])
    args = parser.parse_args()
    args.map = dict(m.split("=", 1) for m in args.map)
    server = Server(("127.0.0.1", args.port), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # ends with the test's end of the pipe
    server.shutdown()


if __name__ == "__main__":
    main()
