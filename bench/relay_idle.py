#!/usr/bin/env python3
"""A quiet relay for the shell benchmark: accepts plain WebSocket upgrades on loopback, answers
pings and drops every other frame. It sends nothing of its own, so a connected node stays idle.
Prints its port on the first line of standard output; appends "accept <ns>" (time.time_ns() of
each TCP accept) and "upgraded <ns>" lines to LOG.

usage: relay_idle.py LOG
"""
import base64
import hashlib
import socket
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def note(log, line):
    with open(log, "a") as f:
        f.write(line + "\n")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def serve(conn, log):
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            piece = conn.recv(4096)
            if not piece:
                return
            request += piece
        key = b""
        for line in request.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        note(log, "upgraded %d" % time.time_ns())
        while True:
            head = read_exact(conn, 2)
            opcode = head[0] & 0x0F
            size = head[1] & 0x7F
            if size == 126:
                size = int.from_bytes(read_exact(conn, 2), "big")
            elif size == 127:
                size = int.from_bytes(read_exact(conn, 8), "big")
            mask = read_exact(conn, 4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exact(conn, size)))
            if opcode == 0x9:  # ping: pong with the same payload (server frames are unmasked)
                conn.sendall(bytes([0x8A, len(payload)]) + payload)
            elif opcode == 0x8:  # close
                conn.sendall(b"\x88\x00")
                return
    except (EOFError, OSError):
        return
    finally:
        conn.close()


def main():
    log = sys.argv[1]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        note(log, "accept %d" % time.time_ns())
        threading.Thread(target=serve, args=(conn, log), daemon=True).start()


if __name__ == "__main__":
    main()
