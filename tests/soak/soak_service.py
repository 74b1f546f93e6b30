#!/usr/bin/env python3
"""A stand-in attendance service for soak runs: answers every POST with
{"employee": "Ana", "action": "check_in"} and appends each scan report's body
as one line to a file, so that a run can tell which cards reached it.

    soak_service.py PORT RECORD_FILE
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if self.path.endswith("/attendance/scan"):
            with open(self.server.record, "ab") as record:
                record.write(body.replace(b"\n", b" ") + b"\n")
        self.send_json(b'{"employee": "Ana", "action": "check_in"}')

    def send_json(self, answer):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


def main():
    port, record = int(sys.argv[1]), sys.argv[2]
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.record = record
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
