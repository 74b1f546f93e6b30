#!/usr/bin/python3
"""An HTTPS substitute attendance service that speaks HTTP/2 (ALPN h2, with
http/1.1 for clients that do not offer it), for tests and benchmarks.

It answers every POST .../attendance/scan with 200 and the default scan
result, and tells what happened as lines on standard output:
  listening <port> <certificate file>
  connection <n> <alpn> <resumed 0|1>          (once its TLS handshake is done)
  request <connection> <uid> <location> <start ns> <end ns>   (CLOCK_MONOTONIC)
  counts connections=<n> handshakes=<n> resumed=<n> requests=<n>   (for "counts" on stdin)
"reset" on standard input forgets the counts; the end of standard input ends it.
"""

import argparse
import asyncio
import json
import os
import ssl
import subprocess
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

ANSWER = json.dumps({"employee": "Ana", "action": "check_in"}).encode()


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def make_certificate(host, folder):
    """A throw-away certificate for `host` signed by its own key."""
    cert, key = os.path.join(folder, "h2-service.pem"), os.path.join(folder, "h2-service.key")
    kind = "IP" if host.replace(".", "").isdigit() else "DNS"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=" + host,
                    "-addext", "subjectAltName=%s:%s" % (kind, host)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class Counts:
    def __init__(self):
        self.reset()

    def reset(self):
        self.connections = self.handshakes = self.resumed = self.requests = 0

    def line(self):
        # "connections" are TCP ones; "resumed" handshakes reused a session ticket.
        return "counts connections=%d handshakes=%d resumed=%d requests=%d" % (
            self.connections, self.handshakes, self.resumed, self.requests)


class Service:
    def __init__(self, delay, context):
        self.context = context
        self.counts = Counts()
        self.delay = delay
        self.serial = 0

    @staticmethod
    def fields_of(body):
        """The report's uid and location, as single words ("-" for none)."""
        try:
            report = json.loads(body)
        except ValueError:
            report = {}
        return " ".join("_".join(str(report.get(name) or "-").split()) for name in ("uid", "location"))

    async def answered(self, number, body, start):
        if self.delay:
            await asyncio.sleep(self.delay)
        self.counts.requests += 1
        return lambda: say("request %d %s %d %d" % (number, self.fields_of(body), start, time.monotonic_ns()))

    async def serve(self, reader, writer):
        self.serial += 1
        number = self.serial
        self.counts.connections += 1
        try:
            await writer.start_tls(self.context)
            tls = writer.get_extra_info("ssl_object")
            alpn = tls.selected_alpn_protocol() or "http/1.1"
            self.counts.handshakes += 1
            self.counts.resumed += int(tls.session_reused)
            say("connection %d %s %d" % (number, alpn, int(tls.session_reused)))
            if alpn == "h2":
                await self.serve_h2(number, reader, writer)
            else:
                await self.serve_http1(number, reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, h2.exceptions.ProtocolError):
            pass
        finally:
            writer.close()

    async def serve_h2(self, number, reader, writer):
        conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
        conn.initiate_connection()
        writer.write(conn.data_to_send())
        streams = {}  # stream id -> [start ns, body]

        async def respond(stream_id, start, body):
            settle = await self.answered(number, body, start)
            conn.send_headers(stream_id, [(":status", "200"), ("content-type", "application/json"),
                                          ("content-length", str(len(ANSWER)))])
            conn.send_data(stream_id, ANSWER, end_stream=True)
            writer.write(conn.data_to_send())
            await writer.drain()
            settle()

        while True:
            data = await reader.read(65536)
            if not data:
                return
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    streams[event.stream_id] = [time.monotonic_ns(), b""]
                elif isinstance(event, h2.events.DataReceived):
                    streams[event.stream_id][1] += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    start, body = streams.pop(event.stream_id)
                    asyncio.ensure_future(respond(event.stream_id, start, body))
                elif isinstance(event, h2.events.ConnectionTerminated):
                    writer.write(conn.data_to_send())
                    return
            writer.write(conn.data_to_send())
            await writer.drain()

    async def serve_http1(self, number, reader, writer):
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            start = time.monotonic_ns()
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            body = await reader.readexactly(length)
            settle = await self.answered(number, body, start)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(ANSWER), ANSWER))
            await writer.drain()
            settle()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--folder", required=True, help="where its certificate is written")
    parser.add_argument("--delay-ms", type=int, default=0, help="before each answer")
    parser.add_argument("--no-h2", action="store_true", help="offer http/1.1 only")
    parser.add_argument("--cert", help="its certificate (PEM) instead of a throw-away one; with --key")
    parser.add_argument("--key")
    args = parser.parse_args()

    cert, key = (args.cert, args.key) if args.cert else make_certificate(args.host, args.folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"] if args.no_h2 else ["h2", "http/1.1"])
    service = Service(args.delay_ms / 1000.0, context)
    # TLS is started by each connection itself, so that a TCP connection is counted before its handshake.
    server = await asyncio.start_server(service.serve, args.host, args.port)
    say("listening %d %s" % (server.sockets[0].getsockname()[1], cert))

    loop = asyncio.get_running_loop()
    done = loop.create_future()

    pending = bytearray()

    def command():
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            if not done.done():
                done.set_result(None)
            return
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            if line.strip() == b"counts":
                say(service.counts.line())
            elif line.strip() == b"reset":
                service.counts.reset()

    loop.add_reader(sys.stdin.fileno(), command)
    await done


if __name__ == "__main__":
    asyncio.run(main())
