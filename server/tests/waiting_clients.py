#!/usr/bin/env python3
"""Many clients at once, for the servers' tests: opens COUNT connections to
127.0.0.1:PORT, each sending "GET TARGET HTTP/1.1" (Host 127.0.0.1,
Connection: close; "{i}" in TARGET replaced by the client's number, from 0),
or, given BODY, "POST TARGET" with that body, prints "sent N" once all have
sent theirs, then, on SIGTERM or once every reply has come, "answered K"
(how many replies had come whole by then, the server closing each
connection after its reply) and, for each status among them, a line
"STATUS COUNT", in the order of the statuses.

Usage: waiting_clients.py PORT COUNT TARGET [BODY]
"""
import collections
import os
import resource
import selectors
import signal
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests", "support"))
from watched_children import LIMIT  # noqa: E402

signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
port, count, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
body = sys.argv[4].encode() if len(sys.argv) > 4 else None
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
wanted = count + 64
if soft != resource.RLIM_INFINITY and soft < wanted:
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))

selector = selectors.DefaultSelector()
replies = {}
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    head = b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (
        b"GET" if body is None else b"POST", target.replace("{i}", str(i)).encode())
    if body is not None:
        head += b"Content-Length: %d\r\n" % len(body)
    s.sendall(head + b"\r\n" + (body or b""))
    s.setblocking(False)
    selector.register(s, selectors.EVENT_READ)
    replies[s] = b""
print("sent %d" % count, flush=True)

statuses = collections.Counter()
answered = 0
while answered < count and signal.sigtimedwait([signal.SIGTERM], 0) is None:
    for key, _ in selector.select(timeout=0.1):
        try:
            data = key.fileobj.recv(65536)
        except OSError:
            data = b""
        if data:
            replies[key.fileobj] += data
            continue
        selector.unregister(key.fileobj)
        key.fileobj.close()
        answered += 1
        head = replies[key.fileobj].split(b"\r\n", 1)[0].split(b" ")
        statuses[head[1].decode() if len(head) > 1 else "none"] += 1
print("answered %d" % answered, flush=True)
for status in sorted(statuses):
    print("%s %d" % (status, statuses[status]), flush=True)
