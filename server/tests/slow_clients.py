#!/usr/bin/env python3
"""Slow clients for the servers' tests: opens COUNT connections to
127.0.0.1:PORT that send slowly and never finish.

Without --body each sends a request head one byte at a time: it prints
"open N" once all are connected (N of them still open), then keeps trickling
bytes until the server has closed every one of them or the suite's limit
passes (watched_children.LIMIT, far beyond any head deadline of the tests),
and prints "closed K": how many the server had closed.

With --body each sends a whole head, "POST /api/query" announcing a body of
5,242,880 bytes, and the first 1,000 bytes of that body, then one more byte
every second: it prints "open N" once all have sent theirs, and on SIGTERM
"still open K" (how many the server has not closed) before it ends.

Usage: slow_clients.py PORT COUNT [--body]
"""
import os
import resource
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests", "support"))
from watched_children import LIMIT  # noqa: E402

port, count = int(sys.argv[1]), int(sys.argv[2])
body_mode = "--body" in sys.argv[3:]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
wanted = count + 64
if soft != resource.RLIM_INFINITY and soft < wanted:
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))

if body_mode:
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
    first = (b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5242880\r\n\r\n" + b"{" + b" " * 999)
    step, pause = b" ", 1.0
else:
    first = b"G"
    step, pause = None, 0.2
head = b"GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Never-Ends: " + b"a" * 100000

socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    s.sendall(first)
    s.setblocking(False)
    socks.append([s, len(first)])
print("open %d" % len(socks), flush=True)


def server_closed(s):
    try:
        return s.recv(4096, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


closed = set()
deadline = time.monotonic() + LIMIT
while len(closed) < len(socks) and (body_mode or time.monotonic() < deadline):
    if body_mode:
        if signal.sigtimedwait([signal.SIGTERM], pause) is not None:
            break
    else:
        time.sleep(pause)
    for i, entry in enumerate(socks):
        if i in closed:
            continue
        s, sent = entry
        if server_closed(s):
            closed.add(i)
            continue
        try:
            s.send(step if body_mode else head[sent:sent + 1])
            entry[1] = sent + 1
        except OSError:
            closed.add(i)
if body_mode:
    for i, (s, _) in enumerate(socks):
        if i not in closed and server_closed(s):
            closed.add(i)
    print("still open %d" % (len(socks) - len(closed)), flush=True)
else:
    print("closed %d" % len(closed), flush=True)
