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

H counts the rounds whose client got its first bytes and hung up. Every wait
on the server is bounded by 300 seconds, far beyond what a busy machine
needs.
"""
import hashlib
import socket
import struct
import sys
import threading
import time

TIMEOUT = 300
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
    """Whether the reply comes whole: status 200, as many body bytes as
    announced and, when known, the expected ones."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        s.sendall(request)
        received = b""
        while b"\r\n\r\n" not in received:
            chunk = s.recv(65536)
            if not chunk:
                return False
            received += chunk
        head, body_start = received.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        if lines[0].split(b" ")[1:2] != [b"200"]:
            return False
        length = None
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        digest = hashlib.sha256(body_start)
        count = len(body_start)
        while True:
            if slowly and not hang_ups_done.is_set():
                time.sleep(0.05)
            chunk = s.recv(65536)
            if not chunk:
                break
            digest.update(chunk)
            count += len(chunk)
        s.close()
        if length is None or count != length:
            return False
        return expected is None or expected == (count, digest.hexdigest())
    except OSError:
        return False


def hang_up(request, want, manner):
    """Whether the client got `want` bytes of its reply before hanging up."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        s.sendall(request)
        got = 0
        while got < want:
            chunk = s.recv(min(65536, want - got))
            if not chunk:
                s.close()
                return False
            got += len(chunk)
        if want == WANTS[-1]:
            time.sleep(0.1)
        if manner == "shutdown":
            s.shutdown(socket.SHUT_RDWR)
        elif manner == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        return True
    except OSError:
        return False


steady_results = []
lock = threading.Lock()


def steady(request, expected):
    whole = read_reply(request, expected, slowly=True)
    with lock:
        steady_results.append(whole)


threads = [threading.Thread(target=steady, args=r) for r in requests for _ in range(2)]
for t in threads:
    t.start()
hung_up = 0
n = len(requests)
for i in range(rounds):
    request, _ = requests[i % n]
    hung_up += hang_up(request, WANTS[i // (3 * n) % 3], ("close", "shutdown", "reset")[i // n % 3])
hang_ups_done.set()
for t in threads:
    t.join()
later = [read_reply(request, expected, slowly=False) for request, expected in requests]
print("hung up %d, steady %d of %d whole, later %d of %d whole"
      % (hung_up, sum(steady_results), len(steady_results), sum(later), len(later)), flush=True)
