#!/usr/bin/env python3
"""Runs a Windows program under wine next to HTTPS servers on loopback whose
test CA is trusted in a private wine prefix's Root store:

    tls_peer.py PROGRAM.exe [args...]

Made as a cross-compiling emulator: the certificates and the prefix live in
tests/windows/tls-peer/ of the cross build above the program (beside its
trust_root.exe) and are made once (under a lock, for parallel tests). The program learns the servers' ports from ORVANE_TLS_PEER
("name=port,..."); each serves any POST path:

    trusted          localhost, signed by the trusted test CA
    intermediate     localhost, signed by an issuing CA under it (both sent)
    self_signed      localhost, signed by its own key
    unknown_ca       localhost, signed by a CA the prefix does not trust
    wrong_host       till.example, signed by the trusted test CA
    plain            plain HTTP; POST /received answers what every server received

and answers by path: /redirect (302 to /ok), /body?bytes=N[&chunked=1],
/hang (never answers), /drip (a byte every 100 ms, never ending), anything
else 200 {"employee": "Ana", "action": "check_in"}.
"""
import fcntl
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(HERE, "wine_run.sh")
OK_BODY = b'{"employee": "Ana", "action": "check_in"}'

received = {}
received_lock = threading.Lock()
stopping = threading.Event()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_key(path):
    # RSA, whose signatures have one length: wine's chain check rejects an ECDSA
    # signature whose r or s is shorter than 32 bytes, which a fresh P-256 key
    # gives about once in 128 signatures, so chains failed now and then.
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path)


def make_cert(certs, name, subject, issuer=None, ca=False, dns=None):
    """<name>.key and <name>.pem, signed by <issuer> (itself when None)."""
    key, pem = (os.path.join(certs, name + ext) for ext in (".key", ".pem"))
    make_key(key)
    if ca:
        ext = "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n"
    else:
        ext = ("basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n" % dns)
    ext += "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
    ext_file = os.path.join(certs, name + ".ext")
    with open(ext_file, "w") as f:
        f.write(ext)
    csr = os.path.join(certs, name + ".csr")
    openssl("req", "-new", "-key", key, "-subj", "/CN=" + subject, "-out", csr)
    signer = ["-signkey", key] if issuer is None else [
        "-CA", os.path.join(certs, issuer + ".pem"), "-CAkey", os.path.join(certs, issuer + ".key")]
    openssl("x509", "-req", "-in", csr, *signer, "-days", "3650", "-sha256",
            "-set_serial", str(int(time.time() * 1000)), "-extfile", ext_file, "-out", pem)


def make_certificates(certs):
    os.makedirs(certs, exist_ok=True)
    make_cert(certs, "root", "Orvane Test Root CA", ca=True)
    make_cert(certs, "issuing", "Orvane Test Issuing CA", issuer="root", ca=True)
    make_cert(certs, "other_root", "Somebody Else's CA", ca=True)
    make_cert(certs, "trusted", "localhost", issuer="root", dns="localhost")
    make_cert(certs, "intermediate", "localhost", issuer="issuing", dns="localhost")
    make_cert(certs, "self_signed", "localhost", dns="localhost")
    make_cert(certs, "unknown_ca", "localhost", issuer="other_root", dns="localhost")
    make_cert(certs, "wrong_host", "till.example", issuer="root", dns="till.example")
    openssl("x509", "-in", os.path.join(certs, "root.pem"), "-outform", "DER",
            "-out", os.path.join(certs, "root.der"))
    open(os.path.join(certs, "ready-rsa"), "w").close()


def cross_build_tests(program):
    """tests/windows of the nearest build folder above the program."""
    folder = os.path.dirname(program)
    while folder != "/":
        if os.path.exists(os.path.join(folder, "CMakeCache.txt")):
            return os.path.join(folder, "tests", "windows")
        folder = os.path.dirname(folder)
    sys.exit("tls_peer.py: no build folder above " + program)


def prepare(work, program_dir, env):
    """Certificates, prefix and the trusted test CA, once."""
    os.makedirs(work, exist_ok=True)
    certs = os.path.join(work, "certs")
    prefix = env["ORVANE_WINEPREFIX"]
    with open(os.path.join(work, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        marker = os.path.join(prefix, ".orvane-test-ca")
        # "ready-rsa": a folder made with the older P-256 certificates makes them again.
        if not os.path.exists(os.path.join(certs, "ready-rsa")):
            make_certificates(certs)
            if os.path.exists(marker):
                os.remove(marker)
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINE_RUN, "--prepare"], env=env, check=True, **quiet)
        if not os.path.exists(marker):
            subprocess.run([WINE_RUN, os.path.join(program_dir, "trust_root.exe"),
                            os.path.join(certs, "root.der")], env=env, check=True)
            open(marker, "w").close()
    return certs


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # else every answer waits on delayed ACKs

    def log_message(self, *args):
        pass

    def send(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        with received_lock:
            received.setdefault(self.server.name, []).append(
                {"path": url.path, "body": body.decode("utf-8", "replace")})
        if url.path == "/received":
            with received_lock:
                self.send(200, json.dumps(received).encode())
        elif url.path == "/redirect":
            self.send(302, b'{"moved": true}', [("Location", "/ok")])
        elif url.path == "/body":
            self.send_body(int(query["bytes"][0]), query.get("chunked") == ["1"])
        elif url.path == "/hang":
            stopping.wait()
        elif url.path == "/drip":
            self.drip()
        else:
            self.send(200, OK_BODY)

    def send_body(self, size, chunked):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding" if chunked else "Content-Length",
                         "chunked" if chunked else str(size))
        self.end_headers()
        block = b" " * 65536
        while size > 0:
            part = block[:min(size, len(block))]
            size -= len(part)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part) if chunked else part)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def drip(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        while not stopping.wait(0.1):
            self.wfile.write(b"1\r\n \r\n")
            self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, name, context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.name = name
        if context:
            # The handshake in the connection's own thread, not in accept.
            self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        pass  # a client that refuses the certificate hangs up: expected


def tls_context(certs, name, chain=()):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    pem = os.path.join(certs, name + ".pem")
    if chain:
        pem = os.path.join(certs, name + "-chain.pem")
        with open(pem, "w") as out:
            for part in (name, *chain):
                with open(os.path.join(certs, part + ".pem")) as f:
                    out.write(f.read())
    context.load_cert_chain(pem, os.path.join(certs, name + ".key"))
    return context


def start_servers(certs):
    servers = [Server("plain", None), Server("trusted", tls_context(certs, "trusted")),
               Server("intermediate", tls_context(certs, "intermediate", ["issuing"]))]
    servers += [Server(name, tls_context(certs, name)) for name in ("self_signed", "unknown_ca", "wrong_host")]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    return servers


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    if "--gtest_list_tests" in sys.argv:
        # Listing needs neither servers nor the private prefix, and must be quick.
        os.execv(WINE_RUN, [WINE_RUN, program, *sys.argv[2:]])
    tests = cross_build_tests(program)
    work = os.path.join(tests, "tls-peer")
    env = dict(os.environ, ORVANE_WINEPREFIX=os.path.join(work, "wineprefix"))
    certs = prepare(work, tests, env)
    servers = start_servers(certs)
    env["ORVANE_TLS_PEER"] = ",".join("%s=%d" % (s.name, s.server_address[1]) for s in servers)
    try:
        code = subprocess.run([WINE_RUN, program, *sys.argv[2:]], env=env).returncode
    finally:
        stopping.set()
        for server in servers:
            server.shutdown()
    sys.exit(code)


if __name__ == "__main__":
    main()
