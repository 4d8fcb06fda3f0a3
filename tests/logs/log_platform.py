#!/usr/bin/env python3
"""Stand-in for the platform's log endpoint, for the log upload tests and benchmark.

Usage: log_platform.py DIR

Makes a test CA and a server certificate for localhost and 127.0.0.1 in DIR (DIR/ca.pem), listens
on two free loopback ports, plain HTTP and HTTPS, and writes one line to standard error:
  PORTS {"plain": P, "tls": T, "ca": "DIR/ca.pem"}

Every request is recorded in DIR/requests/N.json (N counts from 1): method, path, headers in
order, the body's length and SHA-256, and whether it came in chunked coding. Bodies of at most
4 MiB are also kept in DIR/requests/N.body. The JSON file appears only once the whole request
was read, so its presence means "received".

The answer depends on the path before "/api/v1/edge/logs/":
  (nothing)      201
  /status/CODE   CODE
  /stall         reads nothing and answers nothing for 60 s
  /slow-answer   reads the body, then answers nothing for 60 s
A request that declares no length is refused with 411, like a strict server would.
"""

import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from http_server import make_certs  # noqa: E402

LOGS_PATH = "/api/v1/edge/logs/"
KEEP_BODY = 4 * 1024 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def read_body(self):
        """Reads the body in pieces so a 100 MiB upload is never held whole."""
        digest = hashlib.sha256()
        kept = bytearray()
        length = 0
        chunked = self.headers.get("Transfer-Encoding", "").lower() == "chunked"
        if chunked:
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                data = self.rfile.read(size)
                self.rfile.readline()
                digest.update(data)
                if length + len(data) <= KEEP_BODY:
                    kept += data
                length += len(data)
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left > 0:
                data = self.rfile.read(min(left, 1 << 20))
                if not data:
                    break
                digest.update(data)
                if length + len(data) <= KEEP_BODY:
                    kept += data
                length += len(data)
                left -= len(data)
        return length, digest.hexdigest(), bytes(kept) if length <= KEEP_BODY else None, chunked

    def record(self, length, sha, body, chunked):
        base = self.server.recorder.next_base()
        if body is not None:
            with open(base + ".body", "wb") as f:
                f.write(body)
        info = {"method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "length": length, "sha256": sha, "chunked": chunked}
        with open(base + ".json.tmp", "w") as f:
            json.dump(info, f)
        os.rename(base + ".json.tmp", base + ".json")

    def answer(self, status):
        body = json.dumps({"status": status}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def dispatch(self):
        path = self.path.split("?", 1)[0]
        mode = path[:-len(LOGS_PATH)] if path.endswith(LOGS_PATH) else None
        if mode == "/stall":
            time.sleep(60)
            self.close_connection = True
            return
        if self.command == "POST" and "Content-Length" not in self.headers and \
                self.headers.get("Transfer-Encoding", "").lower() != "chunked":
            self.answer(411)
            return
        self.record(*self.read_body())
        if mode is None:
            self.answer(404)
        elif mode == "":
            self.answer(201)
        elif mode.startswith("/status/"):
            self.answer(int(mode[len("/status/"):]))
        elif mode == "/slow-answer":
            time.sleep(60)
            self.close_connection = True
        else:
            self.answer(404)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        if self.tls is not None:
            request.settimeout(10)
            request = self.tls.wrap_socket(request, server_side=True)
            request.settimeout(None)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # clients that give up break pipes on purpose


class Recorder:
    """Numbers the requests of both listeners from one counter."""

    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.count = 0

    def next_base(self):
        with self.lock:
            self.count += 1
            return os.path.join(self.directory, str(self.count))


def serve(recorder, cert=None):
    server = Server(("127.0.0.1", 0), Handler)
    server.recorder = recorder
    if cert is not None:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert + ".pem", cert + ".key")
        server.tls = ctx
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    d = sys.argv[1]
    make_certs(d)
    requests_dir = os.path.join(d, "requests")
    os.makedirs(requests_dir, exist_ok=True)
    recorder = Recorder(requests_dir)
    plain = serve(recorder)
    tls = serve(recorder, os.path.join(d, "good"))
    ports = {"plain": plain.server_address[1], "tls": tls.server_address[1],
             "ca": os.path.join(d, "ca.pem")}
    sys.stderr.write("PORTS " + json.dumps(ports) + "\n")
    sys.stderr.flush()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
