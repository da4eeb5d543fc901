#!/usr/bin/env python3
"""Raw HTTP client for the server tests: sends standard input as it is to
127.0.0.1:PORT and writes every byte received until the server closes to
standard output. A server that has not closed once the suite's limit
(watched_children.LIMIT, far beyond what a busy machine needs) has passed
is given up on, saying so on standard error.

Usage: raw_client.py PORT [--pause-after-head]
--pause-after-head: send up to the end of the request head, wait for the
first reply bytes (a 100 Continue or a final reply), then send the rest.
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests", "support"))
from watched_children import LIMIT  # noqa: E402

port = int(sys.argv[1])
data = sys.stdin.buffer.read()
s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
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
deadline = time.monotonic() + LIMIT
try:
    while True:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        chunk = s.recv(65536)
        if not chunk:
            break
        received += chunk
except socket.timeout:
    print("raw_client: the server had not closed the connection after %d s (%d bytes received)"
          % (LIMIT, len(received)), file=sys.stderr)
except OSError as e:
    print("raw_client: %s after %d bytes" % (e, len(received)), file=sys.stderr)
sys.stdout.buffer.write(received)
