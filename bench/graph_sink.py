#!/usr/bin/env python3
"""Loopback HTTPS peer for the graph transfer benchmark: GET /file streams the given file, PUT
discards its body and answers 200, GET of an upload status answers 404. GET /stats answers, and
starts afresh, what the sink saw since the last such call: requests, the seconds it sat idle on a
kept connection between its answer and the next request, and the seconds from a request's first
byte to its body (reading and parsing the head).

usage: graph_sink.py CERT KEY FILE PORT_FILE
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

cert, key, served, port_file = sys.argv[1:5]
CHUNK = 1 << 20
STATS_LOCK = threading.Lock()
STATS = {"requests": 0, "idle_s": 0.0, "head_s": 0.0}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # As a real server does: otherwise a small answer right after the TLS session tickets waits
    # for a delayed acknowledgement (40 ms) before it leaves.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        answered = getattr(self, "answered", None)
        if not self.rfile.peek(1):
            self.close_connection = True
            return
        self.arrived = time.monotonic()
        if answered is not None:
            with STATS_LOCK:
                STATS["idle_s"] += self.arrived - answered
        super().handle_one_request()
        self.answered = time.monotonic()

    def count_head(self):
        with STATS_LOCK:
            STATS["requests"] += 1
            STATS["head_s"] += time.monotonic() - self.arrived

    def do_GET(self):
        if self.path == "/stats":
            with STATS_LOCK:
                body = json.dumps(STATS).encode()
                STATS.update(requests=0, idle_s=0.0, head_s=0.0)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.count_head()
        if self.path != "/file":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(served)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(served, "rb") as f:
            while True:
                b = f.read(CHUNK)
                if not b:
                    break
                self.wfile.write(b)

    def do_PUT(self):
        self.count_head()
        # Into one buffer kept for the connection: a fresh 1 MiB object per read costs this
        # process page faults that depend on how the client splits its requests.
        if not hasattr(self, "buffer"):
            self.buffer = memoryview(bytearray(CHUNK))
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            n = self.rfile.readinto(self.buffer[: min(CHUNK, left)])
            if not n:
                break
            left -= n
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
