#!/usr/bin/env python3
"""A grant authority for the endpoint's tests, on 127.0.0.1 (standard
library only). Usage: grant_authority.py LOG. Prints its port on one line,
answers POST /api/vault/validate by the request's token, and appends every
request body it received to LOG, one per line.

  agg       200 {"allowed": true}                     (no policy: aggregates)
  rows2     200 allowed, policy rows with max_rows 2
  allrows   200 allowed, policy rows with max_rows 1,000,000
  rowsall   200 allowed, policy rows with max_rows 10,000,000 (every row
            of the tests' tables)
  fracrows  200 allowed, policy rows with max_rows 1.9
  negrows   200 allowed, policy rows with max_rows -3
  strrows   200 allowed, policy rows with max_rows "2"
  badrows   200 allowed, policy rows with max_rows "two"
  nullmode  200 allowed, policy {"mode": null}
  deny      403 {"allowed": false, "error": "grant revoked by the owner"}
  deny0     200 {"allowed": 0}
  denynull  200 {"allowed": false, "error": null}
  e401      401 with a body that is no JSON
  e500ok    500 {"allowed": true, "policy": {"mode": "rows", "max_rows": 1}}
  badjson   200 with a body that is no JSON
  notobj    200 [1, 2]
  slow      answers after 10 minutes, long past any grant deadline
  deep      200 allowed, with a policy nested 100,000 levels deep
  deep512   200 allowed, policy rows with max_rows 1 and a member nested to
            512 levels in all
  bigmode   200 allowed, policy mode 123456789012345678901234567890 (digits
            no double holds) and max_rows 1
  numerror  403 {"allowed": false, "error": 1.50}
  endless   200 with blanks that never end (no length: the body would end at
            the close)
  trickle   200 announcing 1000 bytes of blanks, then one every second
  hoard     200 announcing 1,000,000 bytes of blanks, 900,000 of them at once,
            then one every second (a reply held just under the cap)
  twolengths, lengthchunked, shortbody, longbody
            200 replies that lie about their length, each allowing the
            query to whoever takes it as data: two different
            Content-Length headers, one beside chunked coding, a body
            shorter than announced, one longer
  any token that is no text: 403 {"allowed": false}
"""
import http.server
import json
import socketserver
import sys
import time

LOG = sys.argv[1]

REPLIES = {
    "agg": (200, {"allowed": True}),
    "rows2": (200, {"allowed": True, "policy": {"mode": "rows", "max_rows": 2}}),
    "allrows": (200, {"allowed": True, "policy": {"mode": "rows", "max_rows": 1000000}}),
    "rowsall": (200, {"allowed": True, "policy": {"mode": "rows", "max_rows": 10000000}}),
    "fracrows": (200, {"allowed": True, "policy": {"mode": "rows", "max_rows": 1.9}}),
    "negrows": (200, {"allowed": True, "policy": {"mode": "rows", "max_rows": -3}}),
    "strrows": (200, {"allowed": True, "policy": {"mode": "rows", "max_rows": "2"}}),
    "badrows": (200, {"allowed": True, "policy": {"mode": "rows", "max_rows": "two"}}),
    "nullmode": (200, {"allowed": True, "policy": {"mode": None}}),
    "deny": (403, {"allowed": False, "error": "grant revoked by the owner"}),
    "deny0": (200, {"allowed": 0}),
    "denynull": (200, {"allowed": False, "error": None}),
    "e500ok": (500, {"allowed": True, "policy": {"mode": "rows", "max_rows": 1}}),
    "notobj": (200, [1, 2]),
}


LIES = ("twolengths", "lengthchunked", "shortbody", "longbody")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(LOG, "ab") as f:
            f.write(body + b"\n")
        try:
            token = json.loads(body).get("token")
        except Exception:
            token = None
        if not isinstance(token, str):
            token = None
        if token == "slow":
            time.sleep(600)
        if token in LIES:
            return self.send_lie(token)
        if token == "endless":
            return self.send_endless()
        if token == "trickle":
            return self.send_trickle()
        if token == "hoard":
            return self.send_trickle(length=1000000, at_once=900000)
        if token in REPLIES:
            status, reply = REPLIES[token]
            data = json.dumps(reply).encode()
        elif token == "e401":
            status, data = 401, b"<html>no</html>"
        elif token == "bigmode":
            status = 200
            data = b'{"allowed": true, "policy": {"mode": 123456789012345678901234567890, "max_rows": 1}}'
        elif token == "numerror":
            status, data = 403, b'{"allowed": false, "error": 1.50}'
        elif token == "badjson":
            status, data = 200, b"this is not json"
        elif token == "deep":
            status, data = 200, b'{"allowed": true, "policy": ' + b"[" * 100000 + b"]" * 100000 + b"}"
        elif token == "deep512":
            # The reply object, the policy and 510 arrays.
            nest = b"[" * 510 + b"]" * 510
            status, data = 200, b'{"allowed": true, "policy": {"mode": "rows", "max_rows": 1, "n": ' + nest + b"}}"
        else:
            status, data = 403, json.dumps({"allowed": False}).encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass

    def send_lie(self, token):
        allow = b'{"allowed": true, "policy": {"mode": "rows", "max_rows": 5}}'
        head = b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"
        if token == "twolengths":
            padded = allow + b" " * 100
            reply = head + b"Content-Length: %d\r\nContent-Length: %d\r\n\r\n" % (len(padded), len(allow)) + padded
        elif token == "lengthchunked":
            chunk = b"%x\r\n%s\r\n0\r\n\r\n" % (len(allow), allow)
            reply = head + b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n\r\n" % len(chunk) + chunk
        elif token == "shortbody":
            reply = head + b"Content-Length: %d\r\n\r\n" % (len(allow) + 10) + allow
        else:
            reply = head + b"Content-Length: %d\r\n\r\n" % len(allow) + allow + b'{"allowed": false}'
        try:
            self.wfile.write(reply)
        except OSError:
            pass

    def send_endless(self):
        try:
            self.send_response(200)
            self.end_headers()
            piece = b" " * 65536
            while True:
                self.wfile.write(piece)
        except OSError:
            pass  # the endpoint gave up, as it should

    def send_trickle(self, length=1000, at_once=0):
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(length))
            self.end_headers()
            self.wfile.write(b" " * at_once)
            for _ in range(length - at_once):
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(1)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # many grant checks may connect at once


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
