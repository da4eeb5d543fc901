#!/usr/bin/env python3
"""A client whose chunked request body never ends, for the servers' tests:
sends "POST TARGET HTTP/1.1" (Host 127.0.0.1, Transfer-Encoding: chunked,
and each HEADER given as "Name: value") to 127.0.0.1:PORT, then chunks of
64 KiB one after the other, looking for a reply after each. Once one comes
it stops sending, reads the reply until the server closes, and prints
"replied after N" (the body bytes it had sent) followed by the reply; a
server that reads on past 256 MiB without replying gets "no reply after N",
one that stops reading and never replies within LIMIT seconds (the suite's
limit) "stuck after N".

Usage: endless_chunked_body.py PORT TARGET [HEADER ...]
"""
import os
import select
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from watched_children import LIMIT  # noqa: E402

port, target = int(sys.argv[1]), sys.argv[2]
headers = "".join(h + "\r\n" for h in sys.argv[3:])
GIVE_UP = 256 << 20
chunk = b"10000\r\n" + b"x" * 65536 + b"\r\n"

s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n%s\r\n" % (target, headers)).encode())
sent = 0
outcome = None
try:
    while sent < GIVE_UP:
        readable, _, _ = select.select([s], [], [], 0)
        if readable:
            outcome = "replied after %d" % sent
            break
        s.sendall(chunk)
        sent += 65536
    else:
        outcome = "no reply after %d" % sent
except socket.timeout:
    outcome = "stuck after %d" % sent
except OSError:
    # The server closed while a chunk was going out: its reply, if any, is
    # still to be read.
    outcome = "replied after %d" % sent
reply = b""
try:
    while outcome.startswith("replied"):
        piece = s.recv(65536)
        if not piece:
            break
        reply += piece
except OSError:
    pass
sys.stdout.write(outcome + "\n")
sys.stdout.flush()
sys.stdout.buffer.write(reply)
