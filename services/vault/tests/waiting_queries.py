#!/usr/bin/env python3
"""Many grantees at once, for the endpoint's tests: opens COUNT connections
to 127.0.0.1:PORT, each sending POST /query with the grant token TOKEN and
a small SQL text, prints "sent N" once all have sent theirs, then, on
SIGTERM or once every reply has come, "answered K": how many replies had
come whole by then.

Usage: waiting_queries.py PORT COUNT TOKEN
"""
import json
import resource
import selectors
import signal
import socket
import sys

signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
port, count, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
wanted = count + 64
if soft != resource.RLIM_INFINITY and soft < wanted:
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))

body = json.dumps({"token": token, "sql": "SELECT * WHERE id BETWEEN 1 AND 5"}).encode()
request = b"POST /query HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body
selector = selectors.DefaultSelector()
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(request)
    s.setblocking(False)
    selector.register(s, selectors.EVENT_READ)
print("sent %d" % count, flush=True)

# The server closes each connection after its reply: a reply has come whole
# when its connection reads its end.
answered = 0
while answered < count and signal.sigtimedwait([signal.SIGTERM], 0) is None:
    for key, _ in selector.select(timeout=0.1):
        try:
            data = key.fileobj.recv(65536)
        except OSError:
            data = b""
        if not data:
            selector.unregister(key.fileobj)
            key.fileobj.close()
            answered += 1
print("answered %d" % answered, flush=True)
