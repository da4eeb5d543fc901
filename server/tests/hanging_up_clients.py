#!/usr/bin/env python3
"""Clients that hang up in the middle of their replies, for the servers'
tests: each must end its own exchange and nothing else.

Usage: hanging_up_clients.py PORT ROUNDS REQUEST=BODY [REQUEST=BODY ...]

REQUEST is a file holding one whole request as sent (head and any body;
one that makes the server close after its reply), BODY a file holding the
body its reply must have, or "-" when any 200 reply with as many body bytes
as its Content-Length says will do (a reply that differs from run to run).

First two steady clients per request send theirs and read the reply
slowly, so that their transfers are in flight throughout. Then ROUNDS
clients, the requests taken in turn, each send the request, read the first
bytes of the reply (1, 1,000, or 300,000 of them and then wait a tenth of a
second, by when the server has usually left the rest of its reply to be
sent later) and hang up by a close, by a shutdown of both directions and a
close, or by a reset (SO_LINGER 0, then a close): each request meets every
pair of those once in 9 rounds of its own (9 times as many rounds as
requests). Once they are done the steady clients read the rest at once,
and then one more client per request reads its reply whole. Prints one
line:

  hung up H, steady S of T whole, later L of M whole

H counts the rounds whose client got its first bytes and hung up. Each
exchange that is not whole is told on standard error: what the client got
(the reply's status line and the start of its body, how many body bytes of
how many announced) or the error it met. Every wait on the server is bounded
by the suite's limit (watched_children.LIMIT), far beyond what a busy machine
needs.
"""
import hashlib
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests", "support"))
from watched_children import LIMIT  # noqa: E402

WANTS = (1, 1000, 300000)
port, rounds = int(sys.argv[1]), int(sys.argv[2])
requests = []
for spec in sys.argv[3:]:
    request_file, body_file = spec.rsplit("=", 1)
    with open(request_file, "rb") as f:
        request = f.read()
    expected = None
    if body_file != "-":
        with open(body_file, "rb") as f:
            body = f.read()
        expected = (len(body), hashlib.sha256(body).hexdigest())
    requests.append((request, expected))

hang_ups_done = threading.Event()


def read_reply(request, expected, slowly):
    """Why the reply did not come whole (status 200, as many body bytes as
    announced and, when known, the expected ones), or None when it did."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        s.sendall(request)
        received = b""
        while b"\r\n\r\n" not in received:
            chunk = s.recv(65536)
            if not chunk:
                return "the connection ended after %d bytes, within the reply's head: %r" % (len(received),
                                                                                               received[:300])
            received += chunk
        head, body_start = received.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        length = None
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        digest = hashlib.sha256(body_start)
        count = len(body_start)
        start = body_start[:300]
        while True:
            if slowly and not hang_ups_done.is_set():
                time.sleep(0.05)
            chunk = s.recv(65536)
            if not chunk:
                break
            digest.update(chunk)
            count += len(chunk)
            start = (start + chunk)[:300]
        s.close()
        if lines[0].split(b" ")[1:2] != [b"200"]:
            return "%r, its body %r" % (lines[0], start)
        if length is None or count != length:
            return "%r, %d body bytes of %s announced" % (lines[0], count, length)
        if expected is not None and expected != (count, digest.hexdigest()):
            return "%r, %d body bytes that differ from the %d expected" % (lines[0], count, expected[0])
        return None
    except OSError as e:
        return "%s: %s" % (type(e).__name__, e)


def hang_up(request, want, manner):
    """Why the client did not get `want` bytes of its reply before hanging
    up, or None when it did."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        s.sendall(request)
        received = b""
        while len(received) < want:
            chunk = s.recv(min(65536, want - len(received)))
            if not chunk:
                s.close()
                return "the connection ended after %d bytes: %r" % (len(received), received[:300])
            received += chunk
        if want == WANTS[-1]:
            time.sleep(0.1)
        if manner == "shutdown":
            s.shutdown(socket.SHUT_RDWR)
        elif manner == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        return None
    except OSError as e:
        return "%s: %s" % (type(e).__name__, e)


steady_results = []
lock = threading.Lock()


def steady(request, expected):
    why_not = read_reply(request, expected, slowly=True)
    with lock:
        steady_results.append(why_not)


threads = [threading.Thread(target=steady, args=r) for r in requests for _ in range(2)]
for t in threads:
    t.start()
hang_ups = []
n = len(requests)
for i in range(rounds):
    request, _ = requests[i % n]
    hang_ups.append(hang_up(request, WANTS[i // (3 * n) % 3], ("close", "shutdown", "reset")[i // n % 3]))
hang_ups_done.set()
for t in threads:
    t.join()
later = [read_reply(request, expected, slowly=False) for request, expected in requests]
for what, results in (("hang-up round", hang_ups), ("steady client", steady_results), ("later client", later)):
    for i, why_not in enumerate(results):
        if why_not is not None:
            print("%s %d of %d: %s" % (what, i + 1, len(results), why_not), file=sys.stderr, flush=True)
print("hung up %d, steady %d of %d whole, later %d of %d whole"
      % (hang_ups.count(None), steady_results.count(None), len(steady_results), later.count(None), len(later)),
      flush=True)
