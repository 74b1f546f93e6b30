#!/usr/bin/env python3
"""installer/sign.sh with a company's certificate (made here) and
ORVANE_SIGN_TIMESTAMP_URL naming a time-stamp server of the test's own on
loopback (openssl ts): the signature verifies with its RFC 3161 time-stamp,
the server was asked, and neither output names the key; a key that others
may read is refused and the file left unsigned.

  test_sign_timestamp.py SIGN_SCRIPT WINDOWS_PROGRAM
"""
import http.server
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading

TSA_CONFIG = """\
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {dir}/tsa-serial
signer_cert = {dir}/tsa-cert.pem
signer_key = {dir}/tsa-key.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def self_signed(folder, name, usage):
    """A self-signed certificate and its key (0600) for one extended key usage."""
    key, cert = folder / f"{name}-key.pem", folder / f"{name}-cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN=Orvane test {name}", "-addext", f"extendedKeyUsage=critical,{usage}",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    key.chmod(0o600)
    return cert, key


def serve_time_stamps(folder):
    """An RFC 3161 server on loopback: (its URL, the list of requests it answered, the server)."""
    config = folder / "tsa.cnf"
    config.write_text(TSA_CONFIG.format(dir=folder))
    (folder / "tsa-serial").write_text("01\n")
    asked = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = folder / "query.tsq"
            query.write_bytes(self.rfile.read(int(self.headers["Content-Length"])))
            reply = subprocess.run(["openssl", "ts", "-reply", "-config", str(config), "-queryfile", str(query),
                                    "-out", "-"], capture_output=True)
            asked.append(reply.returncode)
            self.send_response(200 if reply.returncode == 0 else 500)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply.stdout)))
            self.end_headers()
            self.wfile.write(reply.stdout)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}/", asked, server


def sign(script, folder, program, env):
    return subprocess.run([script, str(folder / "unused"), str(program)], env={**os.environ, **env},
                          capture_output=True, text=True, timeout=120)


def main():
    script, program = sys.argv[1], pathlib.Path(sys.argv[2])
    folder = pathlib.Path(tempfile.mkdtemp(prefix="sign-test."))
    server = None
    try:
        cert, key = self_signed(folder, "company", "codeSigning")
        tsa_cert, _ = self_signed(folder, "tsa", "timeStamping")
        url, asked, server = serve_time_stamps(folder)
        env = {"ORVANE_SIGN_CERT": str(cert), "ORVANE_SIGN_KEY": str(key), "ORVANE_SIGN_TIMESTAMP_URL": url}

        signed = folder / "orvane.exe"
        shutil.copyfile(program, signed)
        result = sign(script, folder, signed, env)
        check(result.returncode == 0, f"sign.sh: exit {result.returncode}: {result.stderr}")
        check(asked == [0], f"the time-stamp server was asked {asked}")
        key_lines = [l for l in key.read_text().splitlines() if l and not l.startswith("-----")]
        check(not any(l in result.stdout + result.stderr for l in key_lines), "sign.sh printed the key")
        help_text = subprocess.run(["osslsigncode", "verify", "--help"], capture_output=True, text=True)
        offline = ["-ignore-cdp"] if "-ignore-cdp" in help_text.stdout + help_text.stderr else []
        verified = subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), "-TSA-CAfile", str(tsa_cert),
                                   *offline, "-in", str(signed)], capture_output=True, text=True)
        check(verified.returncode == 0, f"osslsigncode verify: {verified.stdout}{verified.stderr}")
        check("Timestamp Server Signature verification: ok" in verified.stdout,
              f"no verified time-stamp:\n{verified.stdout}")

        unsigned = folder / "unsigned.exe"
        shutil.copyfile(program, unsigned)
        key.chmod(0o644)
        result = sign(script, folder, unsigned, env)
        check(result.returncode != 0 and "chmod 600" in result.stderr,
              f"a key others may read was used: exit {result.returncode}: {result.stderr}")
        check(unsigned.read_bytes() == program.read_bytes(), "the file changed although signing was refused")
    except Failure as e:
        print(f"FAIL: {e}\nkept {folder}", file=sys.stderr)
        return 1
    finally:
        if server:
            server.shutdown()
    shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
