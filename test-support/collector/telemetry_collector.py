#!/usr/bin/env python3
"""A stand-in telemetry service for tests, on 127.0.0.1 only.

Usage: telemetry_collector.py FOLDER

Listens on a free port of 127.0.0.1 and writes it to FOLDER/port. Every
request is appended to FOLDER/requests.jsonl as one JSON line: method, path,
headers and the body (gunzipped when it is gzip, else as text). The answer's
status is read from FOLDER/status on each request (200 when the file is
missing). Ends by itself after ten minutes, so a test that dies never leaves
it behind for long.
"""

import gzip
import http.server
import json
import os
import sys
import threading

folder = sys.argv[1]
lifetime_seconds = 600


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        try:
            body = gzip.decompress(raw).decode("utf-8", "replace")
            gzipped = True
        except (OSError, EOFError):
            body = raw.decode("utf-8", "replace")
            gzipped = False
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "gzipped": gzipped,
            "body": body,
        }
        with open(os.path.join(folder, "requests.jsonl"), "a") as out:
            out.write(json.dumps(entry) + "\n")
        try:
            with open(os.path.join(folder, "status")) as f:
                status = int(f.read().strip())
        except (OSError, ValueError):
            status = 200
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = answer
    do_GET = answer
    do_PUT = answer

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
port_file = os.path.join(folder, "port")
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
threading.Timer(lifetime_seconds, server.shutdown).start()
server.serve_forever()
