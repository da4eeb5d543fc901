#!/usr/bin/env python3
"""Slow clients for the server tests: opens COUNT connections to
127.0.0.1:PORT, each sending a request head one byte at a time and never
finishing it, prints "open N" once all are connected (N of them still open),
then keeps trickling bytes until the server has closed every one of them or
60 seconds pass, and prints "closed K": how many the server had closed.

Usage: slow_clients.py PORT COUNT
"""
import resource
import socket
import sys
import time

port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
wanted = count + 64
if soft != resource.RLIM_INFINITY and soft < wanted:
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))

head = b"GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Never-Ends: " + b"a" * 100000
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.setblocking(False)
    s.send(head[:1])
    socks.append([s, 1])
print("open %d" % len(socks), flush=True)

closed = set()
deadline = time.time() + 60
while time.time() < deadline and len(closed) < len(socks):
    time.sleep(0.2)
    for i, entry in enumerate(socks):
        if i in closed:
            continue
        s, sent = entry
        try:
            if s.recv(4096, socket.MSG_PEEK) == b"":
                closed.add(i)
                continue
        except BlockingIOError:
            pass
        except OSError:
            closed.add(i)
            continue
        try:
            s.send(head[sent:sent + 1])
            entry[1] = sent + 1
        except OSError:
            closed.add(i)
print("closed %d" % len(closed), flush=True)
