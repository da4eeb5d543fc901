#!/usr/bin/env python3
"""Clients that ask and never read, for the servers' tests: opens COUNT
connections to 127.0.0.1:PORT (each with a small receive buffer), sends
"GET PATH HTTP/1.0" on each, the PATHs taken in turn, reads each reply up to
the end of its head and no further, and prints "heads N" once every reply
head has arrived (N: how many did; a connection closed, or silent once the
suite's limit has passed since the start, watched_children.LIMIT, far
beyond what a busy machine needs, counts as none). Then it holds the connections, unread, until it gets
SIGTERM. With --in-turn each request is sent only once the reply head of the
one before has come.

Usage: unread_replies.py PORT COUNT [--in-turn] PATH...
"""
import os
import resource
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests", "support"))
from watched_children import LIMIT  # noqa: E402

signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
port, count, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
in_turn = "--in-turn" in paths
paths = [p for p in paths if p != "--in-turn"]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
wanted = count + 64
if soft != resource.RLIM_INFINITY and soft < wanted:
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))

deadline = time.monotonic() + LIMIT


def head_arrives(s):
    received = b""
    s.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        while b"\r\n\r\n" not in received:
            chunk = s.recv(1)
            if not chunk:
                break
            received += chunk
    except OSError:
        pass
    return b"\r\n\r\n" in received


socks = []
heads = 0
for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.settimeout(LIMIT)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.0\r\n\r\n" % paths[i % len(paths)]).encode())
    socks.append(s)
    if in_turn:
        heads += head_arrives(s)
if not in_turn:
    heads = sum(head_arrives(s) for s in socks)
print("heads %d" % heads, flush=True)
signal.sigwait([signal.SIGTERM])
