#!/usr/bin/env python3
"""A stand-in attendance service over HTTPS for the tray under wine: answers
scan reports with {"employee": "Ana", "action": "check_in"} and registrations
with a device_id, and appends each request as one JSON line
{"path": ..., "body": ...} to a file.

    https_service.py PORT CERT.pem KEY.pem RECORD_FILE
"""
import http.server
import json
import os
import ssl
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import soak_service  # noqa: E402


class Handler(soak_service.Handler):
    # Without it every answer waits on Nagle + delayed ACK (~40 ms).
    disable_nagle_algorithm = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        with open(self.server.record, "a", encoding="utf-8") as record:
            record.write(json.dumps({"path": self.path, "body": body}) + "\n")
        if self.path.endswith("/devices/register"):
            answer = {"device_id": "win-till-1"}
        else:
            answer = {"employee": "Ana", "action": "check_in"}
        self.send_json(json.dumps(answer).encode())


def main():
    port, cert, key, record = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.record = record
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
