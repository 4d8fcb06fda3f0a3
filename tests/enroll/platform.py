#!/usr/bin/env python3
"""Stand-in for the platform's enrolment endpoint, for the enrolment tests.

Usage: platform.py DIR

Makes a test CA and a server certificate for localhost and 127.0.0.1 in DIR (as
tests/support/http_server.py does), listens on free loopback ports and prints one JSON line:
{"plain": PORT, "tls": PORT, "ca": "DIR/ca.pem"}. Exits when its standard input closes.

The address given to the client picks the answer; POST PREFIX/api/v1/edge/enroll/ with PREFIX:
  /echo               200 {"device_id": "drone-echo", "request": {"path", "headers", "body"}}:
                      the request as received (headers as [name, value] pairs in order)
  /status/CODE/KIND   CODE with a body of KIND: json ({"error": {"message": "scripted CODE"}}),
                      html (an HTML page), empty, or other (a JSON object without "error")
  /raw/NAME           200 with the bytes of DIR/NAME as the body; the request body is written to
                      DIR/NAME.request
Anything else is 404.
"""

import http.server
import json
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import http_server  # noqa: E402  (the certificate maker and the TLS-aware server)

ENROLL = "/api/v1/edge/enroll/"
DIR = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if not self.path.endswith(ENROLL):
            return self.answer(404, b"no such endpoint", "text/plain")
        prefix = self.path[: -len(ENROLL)]
        parts = prefix.strip("/").split("/")
        if parts[0] == "echo":
            request = {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                       "body": body.decode("latin-1")}
            self.answer(200, json.dumps({"device_id": "drone-echo", "request": request}).encode())
        elif parts[0] == "status" and len(parts) == 3:
            code, kind = int(parts[1]), parts[2]
            if kind == "json":
                out = json.dumps({"error": {"message": "scripted %d" % code}}).encode()
            elif kind == "html":
                out = b"<html><body><h1>Server Error</h1></body></html>"
            elif kind == "empty":
                out = b""
            else:
                out = b'{"detail": "no error member"}'
            self.answer(code, out, "text/html" if kind == "html" else "application/json")
        elif parts[0] == "raw" and len(parts) == 2:
            name = os.path.join(DIR, os.path.basename(parts[1]))
            with open(name + ".request", "wb") as f:
                f.write(body)
            with open(name, "rb") as f:
                self.answer(200, f.read())
        else:
            self.answer(404, b"no such endpoint", "text/plain")


def main():
    global DIR
    DIR = sys.argv[1]
    http_server.make_certs(DIR)
    ports = {}
    for name, cert in (("plain", None), ("tls", os.path.join(DIR, "good"))):
        server = http_server.Server(("127.0.0.1", 0), Handler)
        if cert is not None:
            import ssl
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert + ".pem", cert + ".key")
            server.tls = ctx
        threading.Thread(target=server.serve_forever, daemon=True).start()
        ports[name] = server.server_address[1]
    ports["ca"] = os.path.join(DIR, "ca.pem")
    print(json.dumps(ports), flush=True)
    sys.stdin.buffer.read()
    os._exit(0)


if __name__ == "__main__":
    main()
