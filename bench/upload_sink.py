#!/usr/bin/env python3
"""HTTPS sink for the upload benchmark: reads every request body in pieces and drops it, then
answers {"media_url": ...}. Prints its port and process id on the first line of standard output.

usage: upload_sink.py CERT_PEM KEY_PEM
"""
import http.server
import json
import os
import socketserver
import ssl
import sys


CHUNK = 1 << 20


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # As a real server does: otherwise a small answer right after the TLS session tickets waits
    # for a delayed acknowledgement (40 ms) before it leaves.
    disable_nagle_algorithm = True

    def do_POST(self):
        # Into one buffer kept for the connection, not a fresh 1 MiB object per read.
        if not hasattr(self, "buffer"):
            self.buffer = memoryview(bytearray(CHUNK))
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            n = self.rfile.readinto(self.buffer[: min(left, CHUNK)])
            if not n:
                break
            left -= n
        body = json.dumps({"media_url": "https://cdn.invalid/out"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_PUT = do_POST

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Sink)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
