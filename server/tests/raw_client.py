#!/usr/bin/env python3
"""Raw HTTP client for the server tests: sends standard input as it is to
127.0.0.1:PORT and writes every byte received until the server closes (or
20 seconds pass) to standard output.

Usage: raw_client.py PORT [--pause-after-head]
--pause-after-head: send up to the end of the request head, wait for the
first reply bytes (a 100 Continue or a final reply), then send the rest.
"""
import socket
import sys
import time

port = int(sys.argv[1])
data = sys.stdin.buffer.read()
s = socket.create_connection(("127.0.0.1", port), timeout=20)
received = b""
if "--pause-after-head" in sys.argv:
    cut = data.index(b"\r\n\r\n") + 4
    s.sendall(data[:cut])
    received = s.recv(65536)
    try:
        s.sendall(data[cut:])
    except OSError:
        pass
else:
    s.sendall(data)
deadline = time.time() + 20
try:
    while time.time() < deadline:
        chunk = s.recv(65536)
        if not chunk:
            break
        received += chunk
except OSError:
    pass
sys.stdout.buffer.write(received)
