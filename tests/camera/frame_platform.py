#!/usr/bin/env python3
"""Stand-in for the platform's frame endpoint, for the camera's integration and end-to-end tests.

Usage: frame_platform.py

Listens on a free loopback port and prints {"port": N} as its first line. Every POST to a path
ending in /api/v1/edge/frames/ is taken apart as a multipart form and reported as one JSON line
on standard output:
  {"t": monotonic seconds, "path", "auth", "agent", "content_type", "parts": [names],
   "meta": the meta part as JSON, "filename", "file_type", "size", "head": first 16 bytes hex,
   "tail": last 2 bytes hex}
The path before /api/v1/edge/frames/ chooses the answer: /status/NNN answers NNN (with the body
{"code": "scripted"}), /stall waits 30 s without answering, anything else answers 201.
Exits when its standard input closes, so it never outlives the test.
"""

import http.server
import json
import sys
import threading
import time

SUFFIX = "/api/v1/edge/frames/"
lock = threading.Lock()


def parse_multipart(content_type, body):
    boundary = content_type.split("boundary=", 1)[1].encode()
    parts = {}
    for chunk in body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk[2:].partition(b"\r\n\r\n")
        data = data[:-2]  # the CR LF before the next boundary
        headers = {}
        for line in head.split(b"\r\n"):
            k, _, v = line.decode().partition(": ")
            headers[k.lower()] = v
        disp = headers.get("content-disposition", "")
        name = disp.split('name="', 1)[1].split('"', 1)[0]
        filename = disp.split('filename="', 1)[1].split('"', 1)[0] if "filename=" in disp else None
        parts[name] = (headers.get("content-type"), filename, data)
    return parts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = self.path
        prefix = path[: -len(SUFFIX)] if path.endswith(SUFFIX) else None
        if prefix is None:
            return self.reply(404, b"{}")
        if prefix == "/stall":
            time.sleep(30)
            self.close_connection = True
            return
        report = {"t": time.monotonic(), "path": path,
                  "auth": self.headers.get("Authorization"),
                  "agent": self.headers.get("User-Agent"),
                  "content_type": self.headers.get("Content-Type")}
        try:
            parts = parse_multipart(report["content_type"], body)
            report["parts"] = list(parts)
            report["meta"] = json.loads(parts["meta"][2])
            ftype, fname, data = parts["file"]
            report.update(filename=fname, file_type=ftype, size=len(data),
                          head=data[:16].hex(), tail=data[-2:].hex())
        except Exception as e:  # reported, so the test sees what was wrong
            report["error"] = repr(e)
        with lock:
            sys.stdout.write(json.dumps(report) + "\n")
            sys.stdout.flush()
        if prefix.startswith("/status/"):
            return self.reply(int(prefix[len("/status/"):]), b'{"code": "scripted"}')
        self.reply(201, b'{"ok": true}')

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    sys.stdin.buffer.read()
    import os
    os._exit(0)


if __name__ == "__main__":
    main()
